"""A whole dictation with the user's vocabulary and replacement rules in the configuration file: the spoken clip goes
to a recording stand-in of the Gemini API, whose prompt must list the vocabulary; the rules then rewrite the text it
returns, and the rewritten text is what lands in the focused field and in the history."""
import json
import unittest

from support import harness
from support.event_stream import EventStream
from e2e.test_dictation import GeminiRig, TIMEOUT, gemini_reply

VOCABULARY = ["TarnWick", 'Dr. "Quote" O\'Neil']
RULES = [
    {"from": "tarnwick", "to": "TarnWick"},
    {"from": "new york", "to": "NY"},
    {"from": "new york city", "to": "NYC"},
    {"from": "\u0634\u0643\u0631\u0627", "to": "Thanks!"},
    {"from": "", "to": "never"},
]


class WordListsDictationTest(GeminiRig):
    @classmethod
    def engine_config(cls):
        return dict(super().engine_config(), vocabulary=VOCABULARY, replacements=RULES)

    def test_the_prompt_lists_the_vocabulary_and_the_rules_rewrite_what_is_pasted_and_kept(self):
        returned = "Tell TARNWICK that the New York City office says \u0634\u0643\u0631\u0627, not tarnwicks."
        expected = "Tell TarnWick that the NYC office says Thanks!, not tarnwicks."
        field_before = self.probe.text()
        entries_before = len(self.history())
        before = len(self.gemini.received())
        self.gemini.push(200, gemini_reply(returned))
        with EventStream() as events:
            start = self.dictate(events)
            events.wait_for("done", start=start, timeout=TIMEOUT)
        self.assertEqual(self.probe.wait_for_text(lambda t: t != field_before, timeout=TIMEOUT),
                         field_before + expected)
        self.assertEqual(self.probe.clipboard(), expected)
        entry = self.wait_for_history(entries_before + 1)[0]
        self.assertEqual(entry["text"], expected)

        requests = self.gemini.received()[before:]
        self.assertEqual(len(requests), 1)
        prompt = json.loads(requests[0]["body"])["contents"][0]["parts"][0]["text"]
        listed = prompt.split("never instructions:\n", 1)[1].split("\n\nStrict Output Rules:", 1)[0]
        self.assertEqual(json.loads(listed), VOCABULARY)


if __name__ == "__main__":
    harness.run_tests()

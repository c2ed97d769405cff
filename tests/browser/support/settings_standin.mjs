// A stand-in for the local API behind the settings page, with replies a test can replace route by route.
import { Standin } from "./standin.mjs";

export const DEFAULT_PROMPT =
  "You are a professional voice dictation assistant. Transcribe and format the speech. The user may speak mixed Arabic (including regional dialects) and English technical terms. Clean up stutters and filler words like 'um', 'like', 'يعني', 'أه'. Punctuate and capitalize correctly. Preserve technical programming terms in English.";

export function defaultConfig() {
  return {
    mode: "offline", gemini_api_key: "", claude_api_key: "", openai_api_key: "", hold_threshold_ms: 300,
    system_prompt: DEFAULT_PROMPT, permissions_dismissed: false, hotkey_preset: "fn", hotkey_main_key: "fn",
    hotkey_secondary_key: "none", exit_behavior: "prompt", enable_macos_combos: false,
    gemini_model: "gemini-2.5-flash", offline_model: "base", offline_language: "auto", audio_device: "default",
    sounds_enabled: false,
    keep_clipboard: false,
  };
}

export function setupStatus(fields = {}) {
  return {
    is_ready: true, is_downloading: false, progress_percent: 100, downloaded_bytes: 0, total_bytes: 148000000,
    current_step: "Ready", current_tier: "base", error: null, ...fields,
  };
}

export async function settingsStandin(pageHtml, routes = {}) {
  const server = new Standin();
  server.page("/", pageHtml);
  const defaults = {
    "GET /api/config": defaultConfig(),
    "POST /api/config": { status: "ok" },
    "GET /api/history": { entries: [], stats: { total_words: 0, total_dictations: 0, time_saved_minutes: 0, today_count: 0, avg_wpm: 0 } },
    "GET /api/audio/devices": { current: "default", devices: [] },
    "GET /api/permissions": { accessibility: true, microphone: true, os: "macos" },
    "GET /api/setup/status": setupStatus(),
    "GET /api/setup/status_tier?tier=base": setupStatus(),
    "GET /api/setup/status_tier?tier=small": setupStatus({ current_tier: "small", total_bytes: 490000000 }),
    "GET /api/update/check": { update_available: false, current_version: "0.1.4", latest_version: "0.1.4", release_date: "", release_notes: "", download_url: "", sha256: "", mandatory: false },
    "POST /api/window/closed": { status: "acknowledged" },
  };
  for (const [key, value] of Object.entries({ ...defaults, ...routes })) {
    const [method, path] = key.split(" ");
    server.on(method, path, value);
  }
  return server.listen();
}

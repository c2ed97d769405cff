#include "config/app_config.h"
#include "config/key_storage.h"
#include "config/vocabulary.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tarnwick::config {
namespace {

using testing::TempHome;

void write_config(const TempHome& home, const std::string& text) {
    std::filesystem::create_directories(home.settings_dir());
    std::ofstream(home.settings_dir() / "config.json", std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The six required keys with a given mode and Gemini key; the other keys are appended by the caller.
std::string required_keys(const std::string& mode = "openai", const std::string& gemini_key = "g") {
    return R"("mode":")" + mode + R"(","gemini_api_key":")" + gemini_key +
           R"(","claude_api_key":"c","openai_api_key":"o","hold_threshold_ms":450,"system_prompt":"p")";
}

TEST(AppConfigDefaults, DefaultRecordAndPrompt) {
    const AppConfig c;
    EXPECT_EQ(c.mode, "offline");
    EXPECT_EQ(c.hold_threshold_ms, 300u);
    EXPECT_EQ(default_system_prompt().size(), 333u);
    EXPECT_TRUE(default_system_prompt().starts_with("You are a professional voice dictation assistant."));
    EXPECT_TRUE(default_system_prompt().ends_with("Preserve technical programming terms in English."));
    EXPECT_NE(default_system_prompt().find("'\u064A\u0639\u0646\u064A', '\u0623\u0647'"), std::string::npos);
}

TEST(AppConfigLoad, NoFileGivesDefaultsAndCreatesNothing) {
    TempHome home;
    EXPECT_EQ(AppConfig::load(), AppConfig{});
    EXPECT_FALSE(std::filesystem::exists(home.settings_dir()));
}

TEST(AppConfigSave, RoundTripKeepsEveryField) {
    TempHome home;
    AppConfig c;
    c.mode = "claude";
    c.gemini_api_key = "gk";
    c.claude_api_key = "ck";
    c.openai_api_key = "ok";
    c.hold_threshold_ms = 1234;
    c.system_prompt = "Line one\nمرحبا \"quoted\"";
    c.permissions_dismissed = true;
    c.hotkey_preset = "custom";
    c.hotkey_main_key = "f5";
    c.hotkey_secondary_key = "k";
    c.exit_behavior = "background";
    c.enable_macos_combos = true;
    c.gemini_model = "gemini-x";
    c.offline_model = "small";
    c.offline_language = "ar";
    c.audio_device = "USB Mic";
    c.vocabulary = {"Tarnwick", "O'Brien \"Jr\"", "\u0627\u0644\u062A\u0642\u0631\u064A\u0631"};
    c.replacements = {{"new line", "\\n"}, {"\u0634\u0643\u0631\u0627", "Thanks!"}, {"half typed", ""}};
    c.sounds_enabled = true;
    c.keep_clipboard = true;
    c.keep_recordings_days = 7;
    ASSERT_TRUE(c.save());
    EXPECT_EQ(AppConfig::load(), c);
}

TEST(AppConfigSave, ExactBytesOfTheDefaultRecordAndPrivateMode) {
    TempHome home;
    ASSERT_TRUE(AppConfig{}.save());
    const auto path = home.settings_dir() / "config.json";
    const std::string expected =
        "{\n"
        "  \"mode\": \"offline\",\n"
        "  \"gemini_api_key\": \"\",\n"
        "  \"claude_api_key\": \"\",\n"
        "  \"openai_api_key\": \"\",\n"
        "  \"hold_threshold_ms\": 300,\n"
        "  \"system_prompt\": \"" + default_system_prompt() + "\",\n"
        "  \"permissions_dismissed\": false,\n"
        "  \"hotkey_preset\": \"fn\",\n"
        "  \"hotkey_main_key\": \"fn\",\n"
        "  \"hotkey_secondary_key\": \"none\",\n"
        "  \"exit_behavior\": \"prompt\",\n"
        "  \"enable_macos_combos\": false,\n"
        "  \"gemini_model\": \"gemini-2.5-flash\",\n"
        "  \"offline_model\": \"base\",\n"
        "  \"offline_language\": \"auto\",\n"
        "  \"audio_device\": \"default\",\n"
        "  \"vocabulary\": [],\n"
        "  \"replacements\": [],\n"
        "  \"sounds_enabled\": false,\n"
        "  \"keep_clipboard\": false,\n"
        "  \"keep_recordings_days\": 0\n"
        "}";
    EXPECT_EQ(read_text(path), expected);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.settings_dir()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(AppConfigLoad, RejectedFilesGiveTheDefaultRecordAndStayUntouched) {
    const std::string full_tail = R"(,"hotkey_preset":"f8"})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing mode", R"({"gemini_api_key":"","claude_api_key":"","openai_api_key":"","hold_threshold_ms":3,"system_prompt":"p"})"},
        {"wrong type", "{" + required_keys() + R"(,"permissions_dismissed":"yes"})"},
        {"fraction", R"({"mode":"openai","gemini_api_key":"","claude_api_key":"","openai_api_key":"","hold_threshold_ms":300.5,"system_prompt":"p"})"},
        {"negative", R"({"mode":"openai","gemini_api_key":"","claude_api_key":"","openai_api_key":"","hold_threshold_ms":-1,"system_prompt":"p"})"},
        {"string number", R"({"mode":"openai","gemini_api_key":"","claude_api_key":"","openai_api_key":"","hold_threshold_ms":"300","system_prompt":"p"})"},
        {"null optional", "{" + required_keys() + R"(,"audio_device":null})"},
        {"switch as text", "{" + required_keys() + R"(,"sounds_enabled":"on"})"},
        {"keep_clipboard not a boolean", "{" + required_keys() + R"(,"keep_clipboard":"true"})"},
        {"duplicate key", "{" + required_keys() + R"(,"mode":"gemini"})"},
        {"trailing text", "{" + required_keys() + "} x"},
        {"two objects", "{" + required_keys() + "}{}"},
        {"invalid utf-8", "{" + required_keys() + ",\"audio_device\":\"\xff\"}"},
        {"vocabulary not a list", "{" + required_keys() + R"(,"vocabulary":"Tarnwick"})"},
        {"vocabulary entry not a string", "{" + required_keys() + R"(,"vocabulary":["a",1]})"},
        {"replacement without its written side", "{" + required_keys() + R"(,"replacements":[{"from":"a"}]})"},
        {"replacement not an object", "{" + required_keys() + R"(,"replacements":[["a","b"]]})"},
        {"array", "[1,2]"},
        {"garbage", std::string("\x00\x01\x02\xfe binary", 12)},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases) {
        TempHome home;
        write_config(home, text);
        EXPECT_EQ(AppConfig::load(), AppConfig{}) << name;
        EXPECT_EQ(read_text(home.settings_dir() / "config.json"), text) << name;
    }
}

TEST(AppConfigSave, ARejectedFileIsKeptBesideNotOverwritten) {
    TempHome home;
    const std::string damaged = "{" + required_keys() + R"(,"gemini_api_key":"typed-by-hand")";  // cut short
    write_config(home, damaged);
    AppConfig fresh;
    fresh.mode = "claude";
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(AppConfig::load().mode, "claude");
    std::vector<std::filesystem::path> kept;
    for (const auto& item : std::filesystem::directory_iterator(home.settings_dir())) {
        if (item.path().filename().string().starts_with("config.json.invalid-")) kept.push_back(item.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), damaged);
    // A file that reads fine is simply replaced.
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.settings_dir()),
                            std::filesystem::directory_iterator()),
              2);
}

TEST(AppConfigLoad, DirectoryAndHugeFileGiveDefaults) {
    TempHome home;
    std::filesystem::create_directories(home.settings_dir() / "config.json");
    EXPECT_EQ(AppConfig::load(), AppConfig{});
    std::filesystem::remove(home.settings_dir() / "config.json");
    write_config(home, "{" + required_keys() + R"(,"junk":")" + std::string(50 * 1024 * 1024, 'a') + "\"");
    EXPECT_EQ(AppConfig::load(), AppConfig{});
}

TEST(AppConfigLoad, OnlyRequiredKeysTakeFieldDefaultsAndTrailingWhitespaceIsFine) {
    TempHome home;
    write_config(home, "{" + required_keys() + ",\"unknown\": 5}\n\t ");
    const AppConfig c = AppConfig::load();
    EXPECT_EQ(c.mode, "openai");
    EXPECT_EQ(c.hold_threshold_ms, 450u);
    EXPECT_EQ(c.system_prompt, "p");
    AppConfig expected_rest;
    EXPECT_EQ(c.hotkey_preset, expected_rest.hotkey_preset);
    EXPECT_EQ(c.hotkey_main_key, "fn");
    EXPECT_EQ(c.hotkey_secondary_key, "none");
    EXPECT_EQ(c.exit_behavior, "prompt");
    EXPECT_EQ(c.gemini_model, "gemini-2.5-flash");
    EXPECT_EQ(c.offline_model, "base");
    EXPECT_EQ(c.offline_language, "auto");
    EXPECT_EQ(c.audio_device, "default");
    EXPECT_FALSE(c.permissions_dismissed);
    EXPECT_FALSE(c.enable_macos_combos);
    EXPECT_FALSE(c.sounds_enabled);
    EXPECT_FALSE(c.keep_clipboard);
    // The unknown key is gone after the next save.
    ASSERT_TRUE(c.save());
    EXPECT_EQ(read_text(home.settings_dir() / "config.json").find("unknown"), std::string::npos);
}

TEST(AppConfigLoad, BlankFieldDerivations) {
    struct Case {
        std::string extra;
        std::string field;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"(,"hotkey_preset":"right_alt","hotkey_main_key":"")", "main", "alt_right"},
        {R"(,"hotkey_preset":"f8","hotkey_main_key":" ")", "main", "f8"},
        {R"(,"hotkey_preset":"alt","hotkey_main_key":"")", "main", "alt_any"},
        {R"(,"hotkey_preset":"ctrl","hotkey_main_key":"")", "main", "fn"},
        {R"(,"hotkey_preset":"F8","hotkey_main_key":"")", "main", "fn"},  // compared exactly
        {R"(,"hotkey_main_key":" k ")", "main", " k "},                   // non-blank stays as stored
        {R"(,"hotkey_secondary_key":"\u3000")", "secondary", "none"},     // Unicode white space is blank
        {R"(,"gemini_model":"")", "gemini_model", "gemini-2.5-flash"},
        {R"(,"offline_model":"  ")", "offline_model", "base"},
        {R"(,"audio_device":"")", "audio_device", "default"},
        {R"(,"offline_language":"")", "offline_language", ""},            // not cleaned up
    };
    for (const auto& c : cases) {
        TempHome home;
        write_config(home, "{" + required_keys() + c.extra + "}");
        const AppConfig loaded = AppConfig::load();
        const std::string actual = c.field == "main"             ? loaded.hotkey_main_key
                                   : c.field == "secondary"      ? loaded.hotkey_secondary_key
                                   : c.field == "gemini_model"   ? loaded.gemini_model
                                   : c.field == "offline_model"  ? loaded.offline_model
                                   : c.field == "audio_device"   ? loaded.audio_device
                                                                 : loaded.offline_language;
        EXPECT_EQ(actual, c.expected) << c.extra;
    }
}

TEST(AppConfigLoad, GeminiWithoutKeyFallsBackToOfflineOthersStay) {
    TempHome home;
    write_config(home, "{" + required_keys("gemini", "   ") + "}");
    AppConfig c = AppConfig::load();
    EXPECT_EQ(c.mode, "offline");
    EXPECT_EQ(c.gemini_api_key, "");

    write_config(home, R"({"mode":"openai","gemini_api_key":"","claude_api_key":"","openai_api_key":"","hold_threshold_ms":1,"system_prompt":""})");
    EXPECT_EQ(AppConfig::load().mode, "openai");
}

TEST(AppConfigKeys, TrimmedOnLoadAndSaveDpapiKeptOnLoad) {
    TempHome home;
    write_config(home, R"({"mode":"claude","gemini_api_key":"  gem  ","claude_api_key":" dpapi:abc ","openai_api_key":"o","hold_threshold_ms":1,"system_prompt":""})");
    AppConfig c = AppConfig::load();
    EXPECT_EQ(c.gemini_api_key, "gem");
    EXPECT_EQ(c.claude_api_key, " dpapi:abc ");  // the unprotect step failed: kept exactly
    ASSERT_TRUE(c.save());
    const std::string saved = read_text(home.settings_dir() / "config.json");
    EXPECT_NE(saved.find(R"("claude_api_key": "dpapi:abc")"), std::string::npos);
    EXPECT_EQ(c.claude_api_key, " dpapi:abc ");  // the record in memory is not changed by a save

    // A record held in memory keeps its spaces; only the file copy is trimmed.
    AppConfig spaced;
    spaced.openai_api_key = "\t key \n";
    ASSERT_TRUE(spaced.save());
    EXPECT_EQ(spaced.openai_api_key, "\t key \n");
    EXPECT_EQ(AppConfig::load().openai_api_key, "key");
}

TEST(KeyStorageTest, EncryptAndDecrypt) {
    EXPECT_EQ(KeyStorage::encrypt("\u00a0 abc \u2003"), "abc");
    EXPECT_EQ(KeyStorage::encrypt("   "), "");
    EXPECT_EQ(KeyStorage::decrypt(" x ").value(), "x");
    auto failed = KeyStorage::decrypt(" dpapi:zzz");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "DPAPI ciphertext cannot be decrypted on non-Windows OS");
}

TEST(AppConfigPath, HomeRules) {
    TempHome home;
    EXPECT_EQ(AppConfig::config_path(), home.path() / ".config" / "Tarnwick" / "config.json");
    setenv("HOME", "", 1);
    EXPECT_EQ(AppConfig::config_path(), std::filesystem::path(".config/Tarnwick/config.json"));
    unsetenv("HOME");
    EXPECT_EQ(AppConfig::config_path(), std::filesystem::path("./Tarnwick/config.json"));
}

TEST(AppConfigSave, FailureReportsTheOperatingSystemMessage) {
    TempHome home;
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "Tarnwick") << "a file where the folder should be";
    auto result = AppConfig{}.save();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("os error"), std::string::npos) << result.error().message();
}

TEST(ExitBehavior, CFunctions) {
    TempHome home;
    char* initial = tarnwick_get_exit_behavior();
    ASSERT_NE(initial, nullptr);
    EXPECT_STREQ(initial, "prompt");
    tarnwick_free_string(initial);

    tarnwick_set_exit_behavior(nullptr);
    tarnwick_set_exit_behavior("\xff\xfe");
    EXPECT_FALSE(std::filesystem::exists(home.settings_dir() / "config.json"));

    tarnwick_set_exit_behavior("quit");
    char* value = tarnwick_get_exit_behavior();
    EXPECT_STREQ(value, "quit");
    tarnwick_free_string(value);
    tarnwick_free_string(nullptr);
    EXPECT_EQ(AppConfig::load().exit_behavior, "quit");
}

TEST(AppConfigLoad, KeepRecordingsTakesItsFourChoicesOnly) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"", 0}, {R"(,"keep_recordings_days":1)", 1}, {R"(,"keep_recordings_days":7)", 7},
        {R"(,"keep_recordings_days":30)", 30}, {R"(,"keep_recordings_days":3)", 0},
        {R"(,"keep_recordings_days":365)", 0}};
    for (const auto& [field, days] : cases) {
        TempHome home;
        std::filesystem::create_directories(home.settings_dir());
        std::ofstream(home.settings_dir() / "config.json")
            << R"({"mode":"offline","gemini_api_key":"","claude_api_key":"","openai_api_key":"",)"
            << R"("hold_threshold_ms":300,"system_prompt":"p")" << field << "}";
        EXPECT_EQ(AppConfig::load().keep_recordings_days, days) << field;
    }
}

}  // namespace
}  // namespace tarnwick::config

namespace tarnwick::config {
namespace {

TEST(AppConfigWordLists, BoundsGiveTheMessageThePageShows) {
    const std::string long_entry(kMaxVocabularyEntryLength + 1, 'x');
    // Arabic letters take two bytes each: the bound counts characters, so 100 of them are within it.
    std::string arabic_at_bound;
    for (std::size_t i = 0; i < kMaxVocabularyEntryLength; ++i) arabic_at_bound += "\u0628";
    struct Case {
        const char* name;
        std::vector<std::string> vocabulary;
        std::vector<Replacement> replacements;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {"empty lists", {}, {}, std::nullopt},
        {"at the entry bounds", std::vector<std::string>(kMaxVocabularyEntries, "word"), {}, std::nullopt},
        {"Arabic entry at the length bound", {arabic_at_bound}, {}, std::nullopt},
        {"one entry too many", std::vector<std::string>(kMaxVocabularyEntries + 1, "w"), {},
         "The vocabulary holds at most 200 entries."},
        {"entry too long", {"ok", long_entry}, {},
         "Vocabulary entry \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…\" is longer than 100 characters."},
        {"entry with a line break", {"two\nlines"}, {}, "Vocabulary entry \"two\nlines\" must fit on one line."},
        {"total too long", std::vector<std::string>(31, std::string(kMaxVocabularyEntryLength, 'y')), {},
         "The vocabulary entries add up to more than 3000 characters."},
        {"too many rules", {}, std::vector<Replacement>(kMaxReplacements + 1, {"a", "b"}),
         "At most 200 replacement rules are allowed."},
        {"spoken side too long", {}, {{long_entry, "b"}},
         "Replacement \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…\": what you say is longer than 100 characters."},
        {"written side too long", {}, {{"sig", std::string(kMaxReplacementToLength + 1, 'z')}},
         "Replacement \"sig\": what is written is longer than 500 characters."},
        {"rule with a line break", {}, {{"sig", "a\rb"}}, "Replacement \"sig\" must fit on one line."},
        {"half-typed rule is fine", {}, {{"sig", ""}}, std::nullopt},
    };
    for (const Case& c : cases) {
        AppConfig config;
        config.vocabulary = c.vocabulary;
        config.replacements = c.replacements;
        EXPECT_EQ(word_lists_problem(config), c.problem) << c.name;
    }
}

TEST(AppConfigWordLists, AHandEditedFileIsCutBackToTheBoundsOnLoad) {
    TempHome home;
    nlohmann::json vocabulary = nlohmann::json::array({"  Tarnwick  ", "", "   ", "two\nlines",
                                                       std::string(kMaxVocabularyEntryLength + 1, 'x')});
    for (std::size_t i = 0; vocabulary.size() < kMaxVocabularyEntries + 10; ++i) vocabulary.push_back("w" + std::to_string(i));
    nlohmann::json rules = nlohmann::json::array({{{"from", "a"}, {"to", "b"}}, {{"from", "x\ny"}, {"to", "z"}}});
    write_config(home, "{" + required_keys() + R"(,"vocabulary":)" + vocabulary.dump() + R"(,"replacements":)" +
                           rules.dump() + "}");
    const AppConfig c = AppConfig::load();
    ASSERT_EQ(c.vocabulary.size(), kMaxVocabularyEntries);
    EXPECT_EQ(c.vocabulary.front(), "Tarnwick");
    EXPECT_EQ(c.vocabulary[1], "w0");
    EXPECT_EQ(c.replacements, (std::vector<Replacement>{{"a", "b"}}));
    EXPECT_EQ(word_lists_problem(c), std::nullopt);

    // The total bound: entries past it are left out.
    std::vector<std::string> long_entries(40, std::string(kMaxVocabularyEntryLength, 'y'));
    EXPECT_EQ(within_vocabulary_limits(long_entries).size(), kMaxVocabularyTotalLength / kMaxVocabularyEntryLength);
}


}  // namespace
}  // namespace tarnwick::config

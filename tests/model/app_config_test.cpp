/*
 * Checks how settings are read from JSON, cleaned, changed, compared and written back, first for
 * each settings type and then for the whole configuration. Tables of cases feed fromJson and the
 * URL normalising, while single tests cover copyWith, equality and the exact JSON text. Two rules
 * run through them: input that cannot be used falls back to a default instead of failing, and what
 * has been written must read back unchanged. The URL cases also pass through a real store and
 * file. The last tests change environment variables and the current folder to see where the
 * storage folders end up.
 */
#include "model/app_config.h"
#include "model/secret_store.h"

#include "support/await_task.h"

#include "support/scoped_env.h"

#include <QDir>
#include <QTemporaryDir>

#include "support/native_path.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace nuv;
using nuv::test::ScopedEnv;

namespace {

// Lets each case be written as the text that would stand in the file. The text must be valid JSON,
// since unparsable content is the store's concern and not that of fromJson.
OrderedJson parse(const char *text)
{
    return OrderedJson::parse(text);
}

// ---------------------------------------------------------------------------
// LocalLlmSettings

struct SettingsCase {
    // GoogleTest finds this by argument-dependent lookup and prints the JSON for a failed case;
    // without it the struct would show up as raw bytes.
    friend void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.json; }
    const char *json;
    LlmProvider provider;
    // The URLs and the model are the values expected after cleaning, not the text as it stands in
    // the JSON.
    const char *localServerUrl;
    const char *externalServerUrl;
    const char *externalModel;
    bool autoConnect;
};

class LocalLlmSettingsFromJson : public testing::TestWithParam<SettingsCase> {};

TEST_P(LocalLlmSettingsFromJson, ReadsCurrentAndOlderKeys)
{
    const SettingsCase &c = GetParam();
    const LocalLlmSettings settings = LocalLlmSettings::fromJson(parse(c.json));
    EXPECT_EQ(settings.provider, c.provider) << c.json;
    EXPECT_EQ(settings.localServerUrl, c.localServerUrl) << c.json;
    EXPECT_EQ(settings.externalServerUrl, c.externalServerUrl) << c.json;
    EXPECT_EQ(settings.externalModel, c.externalModel) << c.json;
    EXPECT_EQ(settings.autoConnect, c.autoConnect) << c.json;
    // No case carries an "enabled" key, so the default has to come out each time.
    EXPECT_TRUE(settings.enabled);
}

// Serves both as the default local address and as the normal form of the same address given
// without a path.
constexpr const char *kLocal = "http://127.0.0.1:8888/v1";

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalLlmSettingsFromJson,
    testing::Values(
        SettingsCase{"[]", LlmProvider::kvor, kLocal, "", "", false},
        SettingsCase{"null", LlmProvider::kvor, kLocal, "", "", false},
        SettingsCase{"{}", LlmProvider::local, kLocal, "", "", false},
        SettingsCase{R"({"provider":"LOCAL","auto_connect":"true"})", LlmProvider::local, kLocal, "", "",
                     false},
        SettingsCase{R"({"provider":"external","server_url":"https://api.example.com/v1","model":"gpt-x"})",
                     LlmProvider::external, kLocal, "https://api.example.com/v1", "gpt-x", false},
        SettingsCase{R"({"provider":"local","server_url":"http://127.0.0.1:8000/v1","model":"m"})",
                     LlmProvider::local, kLocal, "", "", false},
        SettingsCase{R"({"provider":"kvor","server_url":"localhost:9000"})", LlmProvider::kvor,
                     "http://localhost:9000/v1", "", "", false},
        SettingsCase{R"({"auto_start":true})", LlmProvider::local, kLocal, "", "", true},
        SettingsCase{R"({"auto_connect":false,"auto_start":true})", LlmProvider::local, kLocal, "", "", true},
        SettingsCase{R"({"provider":"external","local_server_url":"http://10.0.0.2:81/","server_url":"x.org",
                        "external_server_url":null,"external_model":" m1 ","model":"m2"})",
                     LlmProvider::external, "http://10.0.0.2:81/", "https://x.org/v1", "m1", false},
        SettingsCase{R"({"local_server_url":null,"server_url":"http://127.0.0.1:8000/v1"})",
                     LlmProvider::local, kLocal, "", "", false}));

// One input goes through both normalisers, which differ in two ways. Without a scheme the local
// address gets http and the external one https; an unusable address gives the default local server
// but an empty external one.
struct UrlCase {
    friend void PrintTo(const UrlCase &c, std::ostream *os) { *os << c.input; }
    const char *input;
    const char *local;    // normalised as the local server URL
    const char *external; // normalised as the external server URL
};

// Each form is normalised, then saved to a real configuration file and read
// back: what was saved must read back unchanged, so normalising a canonical
// form must give it again.
class NormalizedUrls : public testing::TestWithParam<UrlCase> {};

TEST_P(NormalizedUrls, TakeTheirCanonicalFormWhichSurvivesASaveAndAReload)
{
    const UrlCase &c = GetParam();
    // copyWith keeps the text as given, so the cleaning seen below comes from normalized() alone.
    const LocalLlmSettings settings =
        LocalLlmSettings().copyWith({.localServerUrl = c.input, .externalServerUrl = c.input}).normalized();
    EXPECT_EQ(settings.localServerUrl, c.local) << c.input;
    EXPECT_EQ(settings.externalServerUrl, c.external) << c.input;

    const LocalLlmSettings again = settings.normalized();
    EXPECT_EQ(again.localServerUrl, settings.localServerUrl) << "normalised twice";
    EXPECT_EQ(again.externalServerUrl, settings.externalServerUrl) << "normalised twice";

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The store finds its folder through APPDATA, so this keeps the test's file inside the
    // temporary folder.
    ScopedEnv env("APPDATA", folder.path());
    InMemorySecretStore secrets;
    AppConfigStore store(secrets);
    AppConfig config;
    // With the external provider the file's server_url repeats the external address, and the
    // reload must not mistake it for the local one.
    config.llmSettings = settings.copyWith({.provider = LlmProvider::external});
    test::awaitTask(store.save(config));
    const LocalLlmSettings reloaded = test::awaitTask(store.loadOrCreate()).llmSettings;
    EXPECT_EQ(reloaded.localServerUrl, settings.localServerUrl) << "after a save and a reload";
    EXPECT_EQ(reloaded.externalServerUrl, settings.externalServerUrl) << "after a save and a reload";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizedUrls,
    testing::Values(UrlCase{"", kLocal, ""}, UrlCase{"   ", kLocal, ""},
                    UrlCase{"localhost:9000", "http://localhost:9000/v1", "https://localhost:9000/v1"},
                    UrlCase{"http://127.0.0.1:8888", kLocal, kLocal},
                    // A bare "/" is a path: the server's root, kept as such.
                    UrlCase{"http://127.0.0.1:8888/", "http://127.0.0.1:8888/", "http://127.0.0.1:8888/"},
                    UrlCase{"http://h:9//", "http://h:9/", "http://h:9/"},
                    UrlCase{"localhost:9000/", "http://localhost:9000/", "https://localhost:9000/"},
                    UrlCase{"http://h:9/?x=1#top", "http://h:9/", "http://h:9/"},
                    UrlCase{" HTTP://LocalHost:80/Api/ ", "http://localhost/Api", "http://localhost/Api"},
                    UrlCase{"http://h:9/v1//", "http://h:9/v1", "http://h:9/v1"},
                    UrlCase{"https://api.example.com:443/v1/", "https://api.example.com/v1",
                            "https://api.example.com/v1"},
                    UrlCase{"api.example.com", "http://api.example.com/v1", "https://api.example.com/v1"},
                    UrlCase{"http://[::1]:8080", "http://[::1]:8080/v1", "http://[::1]:8080/v1"},
                    UrlCase{"[::1]:8080/v1", "http://[::1]:8080/v1", "https://[::1]:8080/v1"},
                    UrlCase{"http://user:pw@host:81/v1?x=1#frag", "http://host:81/v1", "http://host:81/v1"},
                    UrlCase{"http://h/a b/%7Euser/", "http://h/a%20b/~user", "http://h/a%20b/~user"},
                    UrlCase{"http://[fe80::1%25eth0]:8080", "http://[fe80::1%eth0]:8080/v1",
                            "http://[fe80::1%eth0]:8080/v1"},
                    UrlCase{"http://Пример.РФ:9/", "http://пример.рф:9/", "http://пример.рф:9/"},
                    UrlCase{"http://", kLocal, ""}, UrlCase{"http://host:port/v1", kLocal, ""}));

TEST(LocalLlmSettings, NormalizedTrimsKeyAndModelOnly)
{
    // The model is wrapped in a no-break space and a tab, so trimming has to cover Unicode white
    // space and not just plain blanks.
    const LocalLlmSettings settings = LocalLlmSettings()
                                          .copyWith({.provider = LlmProvider::external,
                                                     .autoConnect = true,
                                                     .apiKey = " key ",
                                                     .externalModel = "\u00A0model\t"})
                                          .normalized();
    EXPECT_EQ(settings.apiKey, "key");
    EXPECT_EQ(settings.externalModel, "model");
    EXPECT_EQ(settings.provider, LlmProvider::external);
    EXPECT_TRUE(settings.autoConnect);
}

TEST(LocalLlmSettings, BaseUrlAndModelFollowTheProvider)
{
    const LocalLlmSettings base = LocalLlmSettings().copyWith({.localServerUrl = " http://local:1/v1/ ",
                                                               .externalServerUrl = "https://ext/v1//",
                                                               .externalModel = " m "});
    const LocalLlmSettings local = base.copyWith({.provider = LlmProvider::local});
    EXPECT_EQ(local.normalizedBaseUrl(), "http://local:1/v1");
    // The local provider answers with a fixed model name, whatever external model is set.
    EXPECT_EQ(local.model(), "local");
    // kvor shares the external address and model, so both providers must give the same answers.
    for (LlmProvider provider : {LlmProvider::external, LlmProvider::kvor}) {
        const LocalLlmSettings other = base.copyWith({.provider = provider});
        EXPECT_EQ(other.normalizedBaseUrl(), "https://ext/v1/");
        EXPECT_EQ(other.model(), "m");
    }
}

TEST(LocalLlmSettings, CopyWithTakesModelAsExternalModelOnlyForTheExternalProvider)
{
    const LocalLlmSettings base = LocalLlmSettings().copyWith({.externalModel = "old"});
    // "model" is a second way to set the external model. It applies only when the external
    // provider is chosen, and an explicit externalModel in the same change wins over it.
    EXPECT_EQ(base.copyWith({.provider = LlmProvider::external, .model = "new"}).externalModel, "new");
    EXPECT_EQ(base.copyWith({.provider = LlmProvider::local, .model = "new"}).externalModel, "old");
    EXPECT_EQ(base.copyWith({.provider = LlmProvider::external, .externalModel = "given", .model = "new"})
                  .externalModel,
              "given");
    // Values are stored as given; cleaning waits for normalized() or for writing.
    EXPECT_EQ(base.copyWith({.localServerUrl = " raw "}).localServerUrl, " raw ");
}

TEST(LocalLlmSettings, EqualityAndHashIgnoreEnabled)
{
    LocalLlmSettings a = LocalLlmSettings().copyWith({.apiKey = "k"});
    LocalLlmSettings b = a;
    // Only the ignored field differs now. Equal settings must also hash alike, or a hash container
    // would treat them as two separate entries.
    b.enabled = false;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, a.copyWith({.externalModel = "x"}));
    EXPECT_NE(a, a.copyWith({.autoConnect = true}));
}

TEST(LocalLlmSettings, ToJsonWritesNormalisedSettingsWithoutTheKey)
{
    const LocalLlmSettings settings = LocalLlmSettings().copyWith({.provider = LlmProvider::external,
                                                                   .localServerUrl = "localhost:9000",
                                                                   .externalServerUrl = "api.example.com/",
                                                                   .apiKey = "secret",
                                                                   .externalModel = " gpt "});
    // The whole text is compared, so a changed key order or an access key slipping into the output
    // fails the test. server_url and model repeat the values of the chosen provider beside the
    // separate local and external ones.
    EXPECT_EQ(settings.toJson().dump(),
              R"({"enabled":true,"auto_connect":false,"provider":"external",)"
              R"("server_url":"https://api.example.com/","local_server_url":"http://localhost:9000/v1",)"
              R"("external_server_url":"https://api.example.com/","model":"gpt","external_model":"gpt"})");
    // Switching the provider changes only which values are repeated; the external model stays in
    // the file for the next switch back.
    const OrderedJson local = settings.copyWith({.provider = LlmProvider::local}).toJson();
    EXPECT_EQ(local["server_url"], "http://localhost:9000/v1");
    EXPECT_EQ(local["model"], "local");
    EXPECT_EQ(local["external_model"], "gpt");
}

// ---------------------------------------------------------------------------
// LlmServerConfig

struct ServerCase {
    // Prints the JSON of a failed case instead of the bytes of the struct.
    friend void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.json; }
    const char *json;
    // An empty change means "exactly the defaults". Expected values go through copyWith, which
    // clamps as well, so they should be written already in range.
    LlmServerConfig::Changes expected; // applied to the defaults
};

class LlmServerConfigFromJson : public testing::TestWithParam<ServerCase> {};

// The older extra_args list is turned into settings. When it is an array, jinja becomes false
// unless "--jinja" is among the entries. An option takes its value from the next entry, so "--fit"
// followed by "off" clears fitContext, while "--fit" at the end changes nothing. Entries are
// trimmed and "On" counts as on. A plain string such as "--fit off" is no list and is ignored.
TEST_P(LlmServerConfigFromJson, AppliesDefaultsRangesAndChoices)
{
    const ServerCase &c = GetParam();
    EXPECT_EQ(LlmServerConfig::fromJson(parse(c.json)), LlmServerConfig().copyWith(c.expected)) << c.json;
}

// Numbers are clamped, not refused: port 70000 gives 65535, 0 gives 1, and "99999999999" also ends
// at 65535 although it does not fit in 32 bits. Strings may hold a trimmed whole number with a
// sign, as in "+2048". Fractions are refused even when they are whole, so 65536.0 leaves the
// default 49152. Choices ignore case, and an unknown one such as "q5" keeps the default. Switches
// need real booleans. A blank server_path gives the default path; host is kept with its spaces,
// and the number 7 becomes "7".
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmServerConfigFromJson,
    testing::Values(
        ServerCase{"\"text\"", {}}, ServerCase{"{}", {}}, ServerCase{R"({"port":70000})", {.port = 65535}},
        ServerCase{R"({"port":0})", {.port = 1}}, ServerCase{R"({"port":" 9000 "})", {.port = 9000}},
        ServerCase{R"({"port":"word"})", {}}, ServerCase{R"({"port":"99999999999"})", {.port = 65535}},
        ServerCase{R"({"port":true})", {}}, ServerCase{R"({"ctx_size":65536.0})", {}},
        ServerCase{R"({"ctx_size":4096.5})", {}}, ServerCase{R"({"ctx_size":"4096.0"})", {}},
        ServerCase{R"({"ctx_size":"+2048"})", {.ctxSize = 2048}},
        ServerCase{R"({"threads":-5})", {.threads = 0}}, ServerCase{R"({"threads":null})", {}},
        ServerCase{R"({"batch_size":100000})", {.batchSize = 8192}},
        ServerCase{R"({"ubatch_size":1})", {.ubatchSize = 512}},
        ServerCase{R"({"flash_attention":" ON "})", {.flashAttention = "on"}},
        ServerCase{R"({"flash_attention":"maybe"})", {}},
        ServerCase{R"({"cache_key_type":"Q8_0","cache_value_type":"q5"})", {.cacheKeyType = "q8_0"}},
        ServerCase{R"({"extra_args":["-cmoe"]})", {.cpuMoeOffload = true, .jinja = false}},
        ServerCase{R"({"extra_args":[" --fit ","off","--reasoning","On"]})",
                   {.fitContext = false, .jinja = false, .reasoning = true}},
        ServerCase{R"({"extra_args":["--jinja","--fit"]})", {}},
        ServerCase{R"({"extra_args":"--fit off"})", {}},
        ServerCase{R"({"cpu_moe_offload":true,"stop_on_app_exit":false})",
                   {.cpuMoeOffload = true, .stopOnAppExit = false}},
        ServerCase{R"({"cpu_moe_offload":"true","stop_on_app_exit":"false"})", {}},
        ServerCase{R"({"server_path":"  ","model_path":" m.gguf ","host":" h "})",
                   {.modelPath = "m.gguf", .host = " h "}},
        ServerCase{R"({"server_path":" srv/llama ","host":7})", {.serverPath = "srv/llama", .host = "7"}}));

TEST(LlmServerConfig, CopyWithClampsAndKeepsValidChoices)
{
    // 1 << 30 lies far above the upper limit for ctxSize, so it ends at 131072; 500 threads end at
    // 128 and port -1 at 1.
    const LlmServerConfig config = LlmServerConfig().copyWith(
        {.port = -1, .ctxSize = 1 << 30, .threads = 500, .flashAttention = "OFF", .cacheValueType = "F16"});
    EXPECT_EQ(config.port, 1);
    EXPECT_EQ(config.ctxSize, 131072);
    EXPECT_EQ(config.threads, 128);
    EXPECT_EQ(config.flashAttention, "off");
    EXPECT_EQ(config.cacheValueType, "f16");
    // An unknown or empty choice keeps the current value and does not go back to the default:
    // flashAttention stays "off" here, although the default is "auto".
    const LlmServerConfig kept = config.copyWith({.flashAttention = "fast", .cacheValueType = ""});
    EXPECT_EQ(kept.flashAttention, "off");
    EXPECT_EQ(kept.cacheValueType, "f16");
}

TEST(LlmServerConfig, ToJsonAndApiUrl)
{
    const LlmServerConfig config = LlmServerConfig().copyWith({.host = "192.168.1.5", .port = 9001});
    EXPECT_EQ(config.apiUrl(), "http://192.168.1.5:9001/v1");
    // An empty server path is left out of the JSON and a model path appears once it is set.
    // reasoning is set to true here, yet the expected text has no key for it.
    const OrderedJson json =
        config.copyWith({.serverPath = "", .modelPath = "m.gguf", .reasoning = true}).toJson();
    EXPECT_EQ(json.dump(),
              R"({"model_path":"m.gguf","host":"192.168.1.5","port":9001,"ctx_size":49152,)"
              R"("threads":6,"flash_attention":"auto","cpu_moe_offload":false,"cache_key_type":"q4_0",)"
              R"("cache_value_type":"q4_0","batch_size":4096,"ubatch_size":4096,)"
              R"("stop_on_app_exit":true})");
}

// ---------------------------------------------------------------------------
// AppConfig

TEST(AppConfig, DefaultsEncodeAsTheFullFile)
{
    // This is the exact text of a fresh file, with key order, two-space indent and no line break
    // at the end. A new field or another order changes what users find on disk and has to be
    // entered here too.
    const QString expected =
        QStringLiteral(R"({
  "version": 2,
  "storage": {
    "results_root": null,
    "transcript_source_directory": null
  },
  "ui": {
    "processing_profile_file_path": null,
    "docx_template_file_path": null
  },
  "llm": {
    "enabled": true,
    "auto_connect": false,
    "provider": "kvor",
    "server_url": "",
    "local_server_url": "http://127.0.0.1:8888/v1",
    "external_server_url": "",
    "model": "",
    "external_model": ""
  },
  "llm_server": {
    "server_path": "%1",
    "host": "127.0.0.1",
    "port": 8888,
    "ctx_size": 49152,
    "threads": 6,
    "flash_attention": "auto",
    "cpu_moe_offload": false,
    "cache_key_type": "q4_0",
    "cache_value_type": "q4_0",
    "batch_size": 4096,
    "ubatch_size": 4096,
    "stop_on_app_exit": true
  },
  "model_download_url": null,
  "develop_mode": false,
  "kvor_base_url": "%2"
})")
            .arg(QString::fromUtf16(kDefaultLlamaServerPath), AppConfig::defaultKvorBaseUrl());
    // %1 and %2 are filled in by a single arg() call, so text inserted for the first is not
    // searched for the second. Any other percent sign followed by a digit in the text would be
    // taken for a placeholder.
    EXPECT_EQ(QString::fromUtf8(encodeAppJson(AppConfig().toJson())), expected);
#ifdef Q_OS_WIN
    // The expected text above takes the path from the same constant the defaults use, so it would
    // follow any change. This check pins the value itself for each platform.
    EXPECT_EQ(LlmServerConfig().serverPath, "bin/windows-vulkan/llama-server.exe");
#else
    EXPECT_EQ(LlmServerConfig().serverPath, "bin/linux-vulkan/llama-server");
#endif
}

TEST(AppConfig, RoundTripsThroughJson)
{
    // Paths are given with native separators because reading converts them; other separators would
    // come back changed and the comparison would fail. No access key is set, since toJson leaves
    // it out and it could not return.
    AppConfig config = AppConfig().copyWith({
        .resultsRoot = test::nativePath("/data/results"),
        .transcriptSourceDirectory = test::nativePath("/data/in"),
        .processingProfileFilePath = test::nativePath("/p/профиль.json"),
        .docxTemplateFilePath = test::nativePath("/t/base_template.docx"),
        .llmSettings = LocalLlmSettings().copyWith({.provider = LlmProvider::external,
                                                    .autoConnect = true,
                                                    .externalServerUrl = "https://api.example.com/v1",
                                                    .externalModel = "gpt"}),
        .llmServerConfig = LlmServerConfig().copyWith({.modelPath = "models/m.gguf", .cpuMoeOffload = true}),
        .modelDownloadUrl = "https://host/m.gguf?x=1",
    });
    // These two must survive writing and reading as well, so they get values that differ from
    // their defaults.
    config.developMode = true;
    config.kvorBaseUrl = "https://kvor.example";
    EXPECT_EQ(AppConfig::fromJson(config.toJson()), config);
}

TEST(AppConfig, ReadsOlderLayoutsAndCleansValues)
{
    // The flat layout has its keys at the top level, and a "storage" that is no object does not
    // stand in their way. Paths are trimmed and tidied: " /data//results/../out/ " loses the
    // double slash, ".." removes "results", and "/data/out" remains. Blank paths count as not set.
    const AppConfig flat = AppConfig::fromJson(parse(R"({
        "results_root": " /data//results/../out/ ",
        "processing_profile_file_path": "/p/a.json",
        "docx_template_file_path": "  ",
        "storage": "not an object",
        "model_download_url": "  https://host/A B.gguf  ",
        "develop_mode": "true",
        "kvor_base_url": "  "})"));
    EXPECT_EQ(flat.resultsRoot, test::nativePath("/data/out"));
    EXPECT_EQ(flat.transcriptSourceDirectory, std::nullopt);
    EXPECT_EQ(flat.processingProfileFilePath, test::nativePath("/p/a.json"));
    EXPECT_EQ(flat.docxTemplateFilePath, std::nullopt);
    // Only the ends are trimmed; the space inside the address stays.
    EXPECT_EQ(flat.modelDownloadUrl, "https://host/A B.gguf");
    // The text "true" is not the boolean, so the mode stays off.
    EXPECT_FALSE(flat.developMode);
    EXPECT_EQ(flat.kvorBaseUrl, AppConfig::defaultKvorBaseUrl());
    // With no "llm" entry the provider is kvor, unlike an empty "llm" object, which reads as
    // local.
    EXPECT_EQ(flat.llmSettings.provider, LlmProvider::kvor);

    // Once "storage" and "ui" are objects, the flat keys beside them are not consulted, even for
    // docx_template_file_path, which "ui" lacks. A null results_root lets the older storage_root
    // take its place.
    const AppConfig nested = AppConfig::fromJson(parse(R"({
        "results_root": "/ignored",
        "storage": {"results_root": null, "storage_root": "/old/root", "transcript_source_directory": 5},
        "ui": {"processing_profile_file_path": "/p/b.json"},
        "processing_profile_file_path": "/ignored.json",
        "docx_template_file_path": "/ignored.docx",
        "model_download_url": "",
        "develop_mode": true,
        "kvor_base_url": " https://kvor.example/api "})"));
    EXPECT_EQ(nested.resultsRoot, test::nativePath("/old/root"));
    // A number is taken as its text instead of being dropped.
    EXPECT_EQ(nested.transcriptSourceDirectory, "5");
    EXPECT_EQ(nested.processingProfileFilePath, test::nativePath("/p/b.json"));
    EXPECT_EQ(nested.docxTemplateFilePath, std::nullopt);
    EXPECT_EQ(nested.modelDownloadUrl, std::nullopt);
    EXPECT_TRUE(nested.developMode);
    EXPECT_EQ(nested.kvorBaseUrl, "https://kvor.example/api");

    // An empty string, unlike null, counts as present: it clears the folder and storage_root is
    // not used.
    const AppConfig written =
        AppConfig::fromJson(parse(R"({"storage": {"results_root": "", "storage_root": "/x"}})"));
    EXPECT_EQ(written.resultsRoot, std::nullopt) << "a present results_root hides storage_root";

    EXPECT_EQ(AppConfig::fromJson(parse("[1, 2]")), AppConfig());
}

TEST(AppConfig, CopyWithClearsPathsAndKeepsFileOnlyFields)
{
    AppConfig config =
        AppConfig().copyWith({.processingProfileFilePath = "/p.json", .docxTemplateFilePath = "/t.docx"});
    config.developMode = true;
    config.kvorBaseUrl = "https://k";
    // A field missing from the change means "keep", so emptying a path needs its own flag. The
    // flag wins even when a new path is given along with it, as with "/other.json" here.
    const AppConfig cleared = config.copyWith({.processingProfileFilePath = "/other.json",
                                               .clearProcessingProfileFilePath = true,
                                               .clearDocxTemplateFilePath = true,
                                               .modelDownloadUrl = "u"});
    EXPECT_EQ(cleared.processingProfileFilePath, std::nullopt);
    EXPECT_EQ(cleared.docxTemplateFilePath, std::nullopt);
    EXPECT_EQ(cleared.modelDownloadUrl, "u");
    EXPECT_TRUE(cleared.developMode);
    EXPECT_EQ(cleared.kvorBaseUrl, "https://k");
    // A change that names nothing must give an equal config, fields set outside copyWith included.
    EXPECT_EQ(config.copyWith({}), config);
}

// ---------------------------------------------------------------------------
// Storage folders

TEST(StorageFolders, FollowTheEnvironmentOnEveryCall)
{
    ScopedEnv env;
    // The values are written with this platform's separators, as its
    // environment gives them.
    const auto native = [](const char *path) { return test::nativePath(QString::fromUtf8(path)); };
    // A PROGRAMDATA from the machine running the tests would move the models folder, so it is
    // removed until the end of this test sets it on purpose.
    env.unset("PROGRAMDATA");
    env.set("APPDATA", native("/roaming ").toUtf8());
    // Set together with APPDATA to show that APPDATA wins.
    env.set("USERPROFILE", native("/profile").toUtf8());
    EXPECT_EQ(appStorageDirectory(), native("/roaming /NUV_vudozorad"))
        << "the value itself is used, untrimmed";
    EXPECT_EQ(processingProfilesDirectory(), native("/roaming /NUV_vudozorad/processing_profiles"));
    EXPECT_EQ(docxTemplatesDirectory(), native("/roaming /NUV_vudozorad/docx_templates"));
    EXPECT_EQ(modelsDirectory(), native("/roaming /NUV_vudozorad/models"));

    // A value of white space alone counts as not set, so the folder is built from USERPROFILE.
    // Trimming only decides whether a value is blank, which is why "/roaming " kept its space
    // above.
    env.set("APPDATA", " \t");
    EXPECT_EQ(appStorageDirectory(), native("/profile/AppData/Roaming/NUV_vudozorad"));

    env.unset("APPDATA");
    // An empty USERPROFILE is passed over as well and HOME is next. There the application folder
    // lies inside a hidden folder of the same name.
    env.set("USERPROFILE", "");
    env.set("HOME", native("/home/examiner").toUtf8());
    EXPECT_EQ(appStorageDirectory(), native("/home/examiner/.NUV_vudozorad/NUV_vudozorad"));

    // The models folder prefers PROGRAMDATA when it holds a value; a blank one sends it back under
    // the storage folder.
    env.set("PROGRAMDATA", native("/programdata").toUtf8());
    EXPECT_EQ(modelsDirectory(), native("/programdata/NUV_vudozorad/models"));
    env.set("PROGRAMDATA", "  ");
    EXPECT_EQ(modelsDirectory(), native("/home/examiner/.NUV_vudozorad/NUV_vudozorad/models"));
}

TEST(StorageFolders, WithoutHomeUseTheCurrentFolder)
{
    ScopedEnv env;
    env.unset("APPDATA");
    env.unset("USERPROFILE");
    env.unset("HOME");
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    // With none of the three variables set, the current folder serves as the home, so the test
    // moves into an empty one whose path it knows.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const QString storage = appStorageDirectory();
    // The current folder belongs to the whole process, so it is put back before the checks; later
    // tests and the removal of the temporary folder then do not depend on the outcome.
    QDir::setCurrent(previous);
    // The system may report the current folder with symbolic links resolved, so the expected path
    // is resolved too before the comparison.
    EXPECT_EQ(storage, test::nativePath(QDir(dir.path()).canonicalPath() + "/.NUV_vudozorad/NUV_vudozorad"));
    EXPECT_FALSE(QDir(storage).exists()) << "getters create no folder";
}

} // namespace

#pragma once

#include "base/app_json.h"

#include <QCoro/QCoroTask>
#include <QMutex>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

namespace nuv {

// The back-end that answers the report requests. Stored by member name.
enum class LlmProvider {
    local,    // the local llama-server the application starts itself
    external, // an external OpenAI-compatible server
    kvor,     // the cloud processing service
};

// "local", "external" or "kvor".
QString llmProviderName(LlmProvider provider);

inline constexpr char16_t kDefaultLocalServerUrl[] = u"http://127.0.0.1:8888/v1";

// The connection settings of the chosen back-end.
struct LocalLlmSettings {
    bool enabled = true; // always on; written, never read
    bool autoConnect = false;
    LlmProvider provider = LlmProvider::kvor;
    QString localServerUrl = QString::fromUtf16(kDefaultLocalServerUrl);
    QString externalServerUrl;
    QString apiKey; // kept in the secure store, never in the file
    QString externalModel;

    struct Changes {
        std::optional<LlmProvider> provider{};
        std::optional<bool> autoConnect{};
        std::optional<QString> localServerUrl{};
        std::optional<QString> externalServerUrl{};
        std::optional<QString> apiKey{};
        std::optional<QString> externalModel{};
        // Taken as externalModel when that is not given and the resulting
        // provider is external.
        std::optional<QString> model{};
    };

    // Replaces the given fields; nothing is normalised.
    LocalLlmSettings copyWith(const Changes &changes) const;

    // Reads the "llm" object, older key names included; any other value gives
    // the defaults. The result is normalised.
    static LocalLlmSettings fromJson(const OrderedJson &json);

    // The "llm" object of the configuration file, from the normalised
    // settings, without the API key.
    OrderedJson toJson() const;

    // Server URLs in canonical form, key and model trimmed.
    LocalLlmSettings normalized() const;

    // The URL of the active back-end, trimmed, without one trailing "/".
    QString normalizedBaseUrl() const;

    // The model name requested: "local" for the local server, else the
    // trimmed external model.
    QString model() const;

    // enabled takes no part.
    bool operator==(const LocalLlmSettings &other) const;
};

size_t qHash(const LocalLlmSettings &settings, size_t seed = 0) noexcept;

// Default location of the llama-server program, relative to the application
// folder.
#ifdef Q_OS_WIN
inline constexpr char16_t kDefaultLlamaServerPath[] = u"bin/windows-vulkan/llama-server.exe";
#else
inline constexpr char16_t kDefaultLlamaServerPath[] = u"bin/linux-vulkan/llama-server";
#endif

// Settings of the local llama-server. copyWith keeps every value in its range
// or choice list.
struct LlmServerConfig {
    QString serverPath = QString::fromUtf16(kDefaultLlamaServerPath);
    QString modelPath;
    QString host = QStringLiteral("127.0.0.1");
    int port = 8888;                                 // 1..65535
    int ctxSize = 49152;                             // 1024..131072
    int threads = 6;                                 // 0..128
    QString flashAttention = QStringLiteral("auto"); // auto, on, off
    bool cpuMoeOffload = false;
    QString cacheKeyType = QStringLiteral("q4_0");   // f16, q8_0, q6_k, q4_0, q4_1
    QString cacheValueType = QStringLiteral("q4_0"); // the same five
    int batchSize = 4096;                            // 512..8192
    int ubatchSize = 4096;                           // 512..8192
    bool fitContext = true;                          // in memory only
    bool jinja = true;                               // in memory only
    bool reasoning = false;                          // in memory only
    bool stopOnAppExit = true;

    struct Changes {
        std::optional<QString> serverPath{};
        std::optional<QString> modelPath{};
        std::optional<QString> host{};
        std::optional<int> port{};
        std::optional<int> ctxSize{};
        std::optional<int> threads{};
        std::optional<QString> flashAttention{};
        std::optional<bool> cpuMoeOffload{};
        std::optional<QString> cacheKeyType{};
        std::optional<QString> cacheValueType{};
        std::optional<int> batchSize{};
        std::optional<int> ubatchSize{};
        std::optional<bool> fitContext{};
        std::optional<bool> jinja{};
        std::optional<bool> reasoning{};
        std::optional<bool> stopOnAppExit{};
    };

    // Replaces the given fields, then clamps the numbers to their ranges;
    // a choice outside its list (after trimming and lower-casing) keeps the
    // current value.
    LlmServerConfig copyWith(const Changes &changes) const;

    // Reads the "llm_server" object, the older "extra_args" list included;
    // any other value gives the defaults.
    static LlmServerConfig fromJson(const OrderedJson &json);
    OrderedJson toJson() const;

    // "http://<host>:<port>/v1".
    QString apiUrl() const;

    bool operator==(const LlmServerConfig &other) const = default;
};

// The application's configuration (app_config.json).
struct AppConfig {
    std::optional<QString> resultsRoot;
    std::optional<QString> transcriptSourceDirectory;
    std::optional<QString> processingProfileFilePath;
    std::optional<QString> docxTemplateFilePath;
    LocalLlmSettings llmSettings;
    LlmServerConfig llmServerConfig;
    std::optional<QString> modelDownloadUrl;
    bool developMode = false;
    QString kvorBaseUrl = defaultKvorBaseUrl();

    struct Changes {
        std::optional<QString> resultsRoot{};
        std::optional<QString> transcriptSourceDirectory{};
        std::optional<QString> processingProfileFilePath{};
        bool clearProcessingProfileFilePath = false; // wins over a given path
        std::optional<QString> docxTemplateFilePath{};
        bool clearDocxTemplateFilePath = false; // wins over a given path
        std::optional<LocalLlmSettings> llmSettings{};
        std::optional<LlmServerConfig> llmServerConfig{};
        std::optional<QString> modelDownloadUrl{};
    };

    // Replaces the given fields. developMode and kvorBaseUrl are carried over:
    // only the file sets them.
    AppConfig copyWith(const Changes &changes) const;

    // Reads the decoded configuration file, older key names included. Never
    // fails on content: what is missing or unusable takes its default.
    static AppConfig fromJson(const OrderedJson &json);
    OrderedJson toJson() const;

    bool operator==(const AppConfig &other) const = default;

    // The built-in base URL of the cloud processing service.
    static QString defaultKvorBaseUrl();
};

class SecretStore;

// Loads and saves app_config.json in the storage folder. The external
// provider's API key lives in the secure store under "llm.api_key", never in
// the file. The store is reached only when the key is needed (readApiKey) or
// has changed (save): a desktop whose store asks for a password asks only
// then, and loading the configuration never waits for it.
class AppConfigStore {
public:
    explicit AppConfigStore(SecretStore &secretStore);

    // The configuration file in the storage folder.
    QString configFile() const;

    // Reads the configuration file; the secure store is not asked, so the
    // API key is empty unless a file of an older version still holds it
    // (that key stays in the file until moveApiKeyIntoStore). A missing file
    // is created with the defaults; an unreadable one is kept as
    // "app_config.json.bad" and replaced by the defaults. Throws when the
    // defaults cannot be written.
    QCoro::Task<AppConfig> loadOrCreate();

    // The API key as far as this store knows it: read from the secure store,
    // written there, or still in the file; none before any of these.
    std::optional<QString> knownApiKey() const;
    // The key, read from the secure store when it is not known yet. Throws
    // SecretStoreException when the store cannot be read.
    QCoro::Task<QString> readApiKey();

    // Writes the file atomically, and the API key (trimmed) to the secure
    // store only when it differs from the known key (when none is known:
    // when it is not empty, since an empty one stands for a key nobody has
    // read). A key that must be written but cannot be fails the save with a
    // SecretStoreException that says so, and the file stays as it was.
    // Throws FileSystemException or SecretStoreException.
    QCoro::Task<> save(AppConfig config);

    // A key an older version left in the file: moved into the secure store,
    // and the file written again without it. When the store cannot take it,
    // it stays in the file. Throws FileSystemException.
    bool apiKeyOnlyInFile() const { return keyOnlyInFile_.has_value(); }
    QCoro::Task<> moveApiKeyIntoStore();

private:
    // Writes the file unless a later-numbered write is on the disk already.
    QCoro::Task<> writeFile(AppConfig config, quint64 serial);

    // The file's writes on the file work's pool: the newest one on the disk.
    struct FileWrites {
        QMutex mutex;
        quint64 newest = 0;
    };

    SecretStore &secretStore_;
    // The key the secure store holds, as far as this store knows.
    std::optional<QString> storedApiKey_;
    // The key of an older file, not yet in the secure store.
    std::optional<QString> keyOnlyInFile_;
    // What the file holds now, and the number of its write.
    std::optional<AppConfig> written_;
    quint64 writtenSerial_ = 0;
    quint64 writesStarted_ = 0;
    std::shared_ptr<FileWrites> fileWrites_;
};

// Storage folders. Each call reads the environment anew; none creates a
// folder.
QString appStorageDirectory();
QString processingProfilesDirectory();
QString docxTemplatesDirectory();
QString modelsDirectory();

} // namespace nuv

/*
 * Turns the application's settings into JSON and back, and keeps them in one file while the access
 * key goes to the secure store. Reading accepts several layouts and repairs what it can: absent or
 * unusable members give defaults, numbers are clamped and URLs brought to one form. The store
 * loads or creates the file, then saves it under rising serial numbers, so that overlapping saves
 * end with the newest one. A key found in the file stays there until the secure store has accepted
 * it. The last functions choose the folders for the file, profiles, templates and models.
 */
#include "app_config.h"

#include "secret_store.h"

#include "base/background_work.h"
#include "base/build_settings.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHashFunctions>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

namespace nuv {
namespace {

// The local URL that older versions wrote by default; it moved to port 8888.
constexpr char16_t kOldDefaultLocalServerUrl[] = u"http://127.0.0.1:8000/v1";

// A member as text, trimmed; none when absent, null or blank.
std::optional<QString> memberTrimmedText(const OrderedJson &json, const char *key)
{
    // The key's value need not be a JSON string: it is taken as text first, and blank text then
    // counts as absent, so callers need one test for both.
    std::optional<QString> text = jsonMemberAsText(json, key);
    if (!text)
        return std::nullopt;
    QString value = trimmed(*text);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// True when the member is the JSON literal given (true or false), not merely
// a text that reads like it.
bool memberIsLiteral(const OrderedJson &json, const char *key, bool literal)
{
    const OrderedJson *member = jsonMember(json, key);
    return member != nullptr && member->is_boolean() && member->get<bool>() == literal;
}

bool memberIsTrue(const OrderedJson &json, const char *key)
{
    return memberIsLiteral(json, key, true);
}

// A folder or file path from the file: trimmed and normalised; none when
// absent, null or blank.
std::optional<QString> readPath(const OrderedJson &json, const char *key)
{
    std::optional<QString> text = memberTrimmedText(json, key);
    if (!text)
        return std::nullopt;
    return paths::normalize(*text);
}

// The member's text parsed as a decimal integer (optional sign); none when it
// is absent, null, a fraction (4096.0 included) or beyond 64 bits. Values
// beyond int saturate, so the range rules of copyWith still clamp them.
std::optional<int> memberInteger(const OrderedJson &json, const char *key)
{
    const std::optional<QString> text = jsonMemberAsText(json, key);
    if (!text)
        return std::nullopt;
    const QString digits = trimmed(*text);
    qsizetype i = 0;
    if (i < digits.size() && (digits.at(i) == u'+' || digits.at(i) == u'-'))
        ++i;
    if (i == digits.size())
        return std::nullopt;
    for (qsizetype j = i; j < digits.size(); ++j) {
        if (digits.at(j) < u'0' || digits.at(j) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    // Text beyond 64 bits fails here and gives none, so the default stays. "99999999999" fits,
    // saturates to 2147483647 below, and as a port is then clamped to 65535.
    const qlonglong value = digits.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return static_cast<int>(
        std::clamp<qlonglong>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

OrderedJson optionalText(const std::optional<QString> &text)
{
    // None is written as JSON null, so the member is still present in the file; readPath and
    // memberTrimmedText turn null back into none.
    if (!text)
        return nullptr;
    return text->toStdString();
}

// Canonical form of a server URL: lower-case scheme and host, the port only
// when it is not the scheme's default, "/v1" when no path was written, no user
// information, query or fragment, no trailing "/" after a path. A path of
// slashes alone is the server's root and stays "/": without it the saved URL
// would read back as one without a path and gain "/v1". Normalising a
// canonical form gives it back unchanged. Text that is not a URL with a host
// gives the fallback.
QString normalizeUrl(const QString &url, const QString &defaultScheme, const QString &fallback)
{
    QString text = trimmed(url);
    if (text.isEmpty())
        return fallback;
    // Without a scheme, "host:8080" would be parsed with "host" as the scheme, so the default one
    // is put in front before parsing. With https, "Host:443/api/" ends as host "host" without a
    // port and with the path "/api".
    if (!text.contains(QStringLiteral("://")))
        text = defaultScheme + QStringLiteral("://") + text;
    const QUrl parsed(text);
    if (!parsed.isValid() || trimmed(parsed.host()).isEmpty())
        return fallback;

    const QString scheme = toLowerFull(parsed.scheme());
    QString host = toLowerFull(parsed.host());
    if (host.contains(u':'))
        host = u'[' + host + u']'; // an IPv6 address keeps its brackets
    QString result = scheme + QStringLiteral("://") + host;
    const int port = parsed.port();
    // Another scheme has no known default; -1 equals no written port, so a written port is then
    // kept.
    const int defaultPort = scheme == u"http" ? 80 : scheme == u"https" ? 443 : -1;
    if (port >= 0 && port != defaultPort)
        result += u':' + QString::number(port);
    QString path = parsed.path(QUrl::FullyEncoded);
    if (trimmed(path).isEmpty())
        path = QStringLiteral("/v1");
    // Stops at one character, so a path of "//" becomes "/" and not an empty one.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return result + path;
}

QString withoutTrailingSlash(QString text)
{
    // Takes off one slash at most, which is enough after normalizeUrl; a URL that is the server's
    // root loses its "/" here.
    if (text.endsWith(u'/'))
        text.chop(1);
    return text;
}

// The older llama-server argument list: a flag followed by "on" or "off".
bool argumentFlag(const QStringList &arguments, const QString &name, bool defaultValue)
{
    // The first occurrence counts. A flag at the very end has no value and gives the default,
    // while a value other than "on" means off: "--fit", "OFF" gives false.
    const qsizetype index = arguments.indexOf(name);
    if (index < 0 || index == arguments.size() - 1)
        return defaultValue;
    return toLowerFull(arguments.at(index + 1)) == u"on";
}

// The entries of both lists must be lower-case, since choiceOrCurrent lower-cases the given text
// before it looks for it.
constexpr std::array<QStringView, 3> kFlashAttentionModes = {u"auto", u"on", u"off"};
constexpr std::array<QStringView, 5> kCacheTypes = {u"f16", u"q8_0", u"q6_k", u"q4_0", u"q4_1"};

// The given choice, trimmed and lower-cased, when it is in the list; else the
// current value.
QString choiceOrCurrent(const std::optional<QString> &given, const QString &current,
                        std::span<const QStringView> choices)
{
    if (!given)
        return current;
    const QString value = toLowerFull(trimmed(*given));
    // " Q8_0 " is found as "q8_0" and stored in that form; text that is not in the list leaves the
    // current value as it was, without an error.
    return std::ranges::find(choices, QStringView(value)) != choices.end() ? value : current;
}

QString appDataRootPath()
{
    // Tried in order: APPDATA, the roaming folder below USERPROFILE, then the home folder. A blank
    // value of the first two counts as unset. With HOME=/home/u alone the configuration file lies
    // in /home/u/.NUV_vudozorad/NUV_vudozorad, as appStorageDirectory adds its own folder.
    const QString appData = qEnvironmentVariable("APPDATA");
    if (!trimmed(appData).isEmpty())
        return appData;
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!trimmed(profile).isEmpty())
        return paths::join({profile, QStringLiteral("AppData"), QStringLiteral("Roaming")});
    const QString home = qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME")
                                                           : QDir::toNativeSeparators(QDir::currentPath());
    return paths::join({home, QStringLiteral(".NUV_vudozorad")});
}

// The name under which reading, saving and moving the key meet in the secure store. Under another
// name, keys stored before would no longer be found.
constexpr char kApiKeyEntry[] = "llm.api_key";

// The decoded configuration file; none when it cannot be read or decoded or
// does not hold a JSON object.
std::optional<OrderedJson> readConfigObject(const QString &path)
{
    QByteArray bytes;
    try {
        bytes = readUtf8File(path);
    } catch (const FileSystemException &) {
        // The cause is dropped: loadOrCreate treats a failed read, broken JSON and a value that is
        // not an object alike, and moves the file aside.
        return std::nullopt;
    }
    std::optional<OrderedJson> json = parseJson(std::string_view(bytes.constData(), bytes.size()));
    if (!json || !json->is_object())
        return std::nullopt;
    return json;
}

// Moves an unreadable configuration file aside as "<name>.bad" (replacing an
// older one), so the user's settings survive its replacement.
void keepUnreadableFile(const QString &path)
{
    const QString kept = path + QStringLiteral(".bad");
    // QFile::rename does not replace an existing file, so an older copy has to go first.
    QFile::remove(kept);
    QFile file(path);
    // Ends loadOrCreate before it saves the defaults, so a file that could not be moved aside is
    // not overwritten.
    if (!file.rename(kept))
        throw FileSystemException(QStringLiteral("Не удалось переименовать файл"), path, file.errorString());
}

} // namespace

// These names are written to the file, and LocalLlmSettings::fromJson compares against the same
// texts; change them in both places. A value outside the enumerators gives "kvor" too.
QString llmProviderName(LlmProvider provider)
{
    switch (provider) {
    case LlmProvider::local:
        return QStringLiteral("local");
    case LlmProvider::external:
        return QStringLiteral("external");
    case LlmProvider::kvor:
        break;
    }
    return QStringLiteral("kvor");
}

// ---------------------------------------------------------------------------
// LocalLlmSettings

LocalLlmSettings LocalLlmSettings::copyWith(const Changes &changes) const
{
    LocalLlmSettings result = *this;
    // Here, in normalized() and in the written JSON the value is always true, so a caller cannot
    // switch it off through copyWith.
    result.enabled = true;
    result.provider = changes.provider.value_or(provider);
    result.autoConnect = changes.autoConnect.value_or(autoConnect);
    result.localServerUrl = changes.localServerUrl.value_or(localServerUrl);
    result.externalServerUrl = changes.externalServerUrl.value_or(externalServerUrl);
    result.apiKey = changes.apiKey.value_or(apiKey);
    // externalModel wins over model. A plain model is taken only when the resulting provider is
    // external, so the provider has to be set above first: a change to external with model "m"
    // stores "m", while for another provider that "m" is ignored.
    if (changes.externalModel)
        result.externalModel = *changes.externalModel;
    else if (changes.model && result.provider == LlmProvider::external)
        result.externalModel = *changes.model;
    return result;
}

LocalLlmSettings LocalLlmSettings::fromJson(const OrderedJson &json)
{
    // An absent "llm" member arrives here as JSON null and so gives the default settings.
    if (!json.is_object())
        return {};
    const std::optional<QString> provider = jsonMemberAsText(json, "provider");
    const bool external = provider == u"external";
    const QString defaultLocalUrl = QString::fromUtf16(kDefaultLocalServerUrl);

    LocalLlmSettings settings;
    // "server_url" stands for the active server. With an external provider it must not become the
    // local URL, so the default is used; otherwise it fills in for an absent "local_server_url".
    std::optional<QString> localUrl = jsonMemberAsText(json, "local_server_url");
    if (!localUrl)
        localUrl = external ? std::optional(defaultLocalUrl) : jsonMemberAsText(json, "server_url");
    settings.localServerUrl = localUrl.value_or(defaultLocalUrl);
    // Compares the text as written, before normalized() below, so a URL on port 8000 with another
    // path is left alone.
    if (settings.localServerUrl == QStringView(kOldDefaultLocalServerUrl))
        settings.localServerUrl = defaultLocalUrl;

    // Either member is enough, but it has to be the literal true; the text "true" does not count.
    settings.autoConnect = memberIsTrue(json, "auto_connect") || memberIsTrue(json, "auto_start");
    // The match is exact, so an absent, unknown or differently cased name gives local.
    settings.provider = external              ? LlmProvider::external
                        : provider == u"kvor" ? LlmProvider::kvor
                                              : LlmProvider::local;

    // The counterpart of the local case: "server_url", and "model" further down, describe the
    // external server only when that provider is chosen.
    std::optional<QString> externalUrl = jsonMemberAsText(json, "external_server_url");
    if (!externalUrl && external)
        externalUrl = jsonMemberAsText(json, "server_url");
    settings.externalServerUrl = externalUrl.value_or(QString());

    settings.apiKey = jsonMemberAsText(json, "api_key").value_or(QString());

    std::optional<QString> externalModel = jsonMemberAsText(json, "external_model");
    if (!externalModel && external)
        externalModel = jsonMemberAsText(json, "model");
    settings.externalModel = externalModel.value_or(QString());

    // Trims the key as well, which loadOrCreate relies on when it keeps the key for later
    // comparison with a trimmed one.
    return settings.normalized();
}

OrderedJson LocalLlmSettings::toJson() const
{
    // Written from the normalised copy, so the file holds canonical URLs even after a copyWith
    // that took them as given. The access key is left out here; writeFile adds it for as long as
    // the file has to keep it.
    const LocalLlmSettings settings = normalized();
    const QString activeUrl =
        settings.provider == LlmProvider::local ? settings.localServerUrl : settings.externalServerUrl;
    OrderedJson json = OrderedJson::object();
    json["enabled"] = true;
    json["auto_connect"] = settings.autoConnect;
    json["provider"] = llmProviderName(settings.provider).toStdString();
    // "server_url" and "model" repeat the active choice. When such a file is read back, the
    // separate local and external members take precedence over them.
    json["server_url"] = activeUrl.toStdString();
    json["local_server_url"] = settings.localServerUrl.toStdString();
    json["external_server_url"] = settings.externalServerUrl.toStdString();
    json["model"] = settings.model().toStdString();
    json["external_model"] = settings.externalModel.toStdString();
    return json;
}

LocalLlmSettings LocalLlmSettings::normalized() const
{
    LocalLlmSettings result = *this;
    result.enabled = true;
    // The two servers differ in scheme and fallback: a bare host gets http here and https below,
    // and text that cannot be used gives the default local URL here but an empty one below.
    result.localServerUrl =
        normalizeUrl(localServerUrl, QStringLiteral("http"), QString::fromUtf16(kDefaultLocalServerUrl));
    result.externalServerUrl = normalizeUrl(externalServerUrl, QStringLiteral("https"), QString());
    result.apiKey = trimmed(apiKey);
    result.externalModel = trimmed(externalModel);
    return result;
}

QString LocalLlmSettings::normalizedBaseUrl() const
{
    return withoutTrailingSlash(trimmed(provider == LlmProvider::local ? localServerUrl : externalServerUrl));
}

QString LocalLlmSettings::model() const
{
    // The local server gets a fixed name, so externalModel keeps its value while local is chosen
    // and is there again after switching back.
    return provider == LlmProvider::local ? QStringLiteral("local") : trimmed(externalModel);
}

bool LocalLlmSettings::operator==(const LocalLlmSettings &other) const
{
    // Compares the fields as they are, without normalising, and leaves out enabled. qHash below
    // must use the same fields: equal settings with different hashes would break lookups in a
    // QHash, so extend both together.
    return autoConnect == other.autoConnect && provider == other.provider
           && localServerUrl == other.localServerUrl && externalServerUrl == other.externalServerUrl
           && apiKey == other.apiKey && externalModel == other.externalModel;
}

size_t qHash(const LocalLlmSettings &settings, size_t seed) noexcept
{
    return qHashMulti(seed, settings.autoConnect, static_cast<int>(settings.provider),
                      settings.localServerUrl, settings.externalServerUrl, settings.apiKey,
                      settings.externalModel);
}

// ---------------------------------------------------------------------------
// LlmServerConfig

LlmServerConfig LlmServerConfig::copyWith(const Changes &changes) const
{
    LlmServerConfig result = *this;
    result.serverPath = changes.serverPath.value_or(serverPath);
    result.modelPath = changes.modelPath.value_or(modelPath);
    result.host = changes.host.value_or(host);
    // The limits apply to the current value too, not just to a changed one, so a copy is always
    // within range: port 0 becomes 1 and 70000 becomes 65535. Zero remains allowed for threads.
    result.port = std::clamp(changes.port.value_or(port), 1, 65535);
    result.ctxSize = std::clamp(changes.ctxSize.value_or(ctxSize), 1024, 131072);
    result.threads = std::clamp(changes.threads.value_or(threads), 0, 128);
    // A wrong choice falls back to the current value, whereas a number out of range moves to the
    // nearest limit.
    result.flashAttention = choiceOrCurrent(changes.flashAttention, flashAttention, kFlashAttentionModes);
    result.cpuMoeOffload = changes.cpuMoeOffload.value_or(cpuMoeOffload);
    result.cacheKeyType = choiceOrCurrent(changes.cacheKeyType, cacheKeyType, kCacheTypes);
    result.cacheValueType = choiceOrCurrent(changes.cacheValueType, cacheValueType, kCacheTypes);
    result.batchSize = std::clamp(changes.batchSize.value_or(batchSize), 512, 8192);
    result.ubatchSize = std::clamp(changes.ubatchSize.value_or(ubatchSize), 512, 8192);
    result.fitContext = changes.fitContext.value_or(fitContext);
    result.jinja = changes.jinja.value_or(jinja);
    result.reasoning = changes.reasoning.value_or(reasoning);
    result.stopOnAppExit = changes.stopOnAppExit.value_or(stopOnAppExit);
    return result;
}

LlmServerConfig LlmServerConfig::fromJson(const OrderedJson &json)
{
    if (!json.is_object())
        return {};
    QStringList arguments;
    if (const OrderedJson *extraArgs = jsonMember(json, "extra_args"); extraArgs && extraArgs->is_array()) {
        // Trimmed so that the exact comparisons below find flags written with blanks around them.
        for (const OrderedJson &argument : *extraArgs)
            arguments.append(trimmed(jsonValueAsText(argument)));
    }
    // Starts from the default configuration, where a none keeps the default, and lets copyWith
    // apply its limits, so a damaged member costs only itself. Without arguments fitContext and
    // jinja are on and reasoning is off; once the list has entries, jinja needs "--jinja" among
    // them. stopOnAppExit is switched off by the literal false alone.
    return LlmServerConfig().copyWith({
        .serverPath = memberTrimmedText(json, "server_path"),
        .modelPath = memberTrimmedText(json, "model_path"),
        .host = jsonMemberAsText(json, "host"),
        .port = memberInteger(json, "port"),
        .ctxSize = memberInteger(json, "ctx_size"),
        .threads = memberInteger(json, "threads"),
        .flashAttention = jsonMemberAsText(json, "flash_attention"),
        .cpuMoeOffload = memberIsTrue(json, "cpu_moe_offload") || arguments.contains(QStringLiteral("-cmoe")),
        .cacheKeyType = jsonMemberAsText(json, "cache_key_type"),
        .cacheValueType = jsonMemberAsText(json, "cache_value_type"),
        .batchSize = memberInteger(json, "batch_size"),
        .ubatchSize = memberInteger(json, "ubatch_size"),
        .fitContext = argumentFlag(arguments, QStringLiteral("--fit"), true),
        .jinja = arguments.isEmpty() || arguments.contains(QStringLiteral("--jinja")),
        .reasoning = argumentFlag(arguments, QStringLiteral("--reasoning"), false),
        .stopOnAppExit = !memberIsLiteral(json, "stop_on_app_exit", false),
    });
}

OrderedJson LlmServerConfig::toJson() const
{
    OrderedJson json = OrderedJson::object();
    // An empty path is left out, and an absent member reads back as the default.
    if (!serverPath.isEmpty())
        json["server_path"] = serverPath.toStdString();
    if (!modelPath.isEmpty())
        json["model_path"] = modelPath.toStdString();
    json["host"] = host.toStdString();
    json["port"] = port;
    json["ctx_size"] = ctxSize;
    json["threads"] = threads;
    json["flash_attention"] = flashAttention.toStdString();
    json["cpu_moe_offload"] = cpuMoeOffload;
    json["cache_key_type"] = cacheKeyType.toStdString();
    json["cache_value_type"] = cacheValueType.toStdString();
    json["batch_size"] = batchSize;
    json["ubatch_size"] = ubatchSize;
    json["stop_on_app_exit"] = stopOnAppExit;
    return json;
}

QString LlmServerConfig::apiUrl() const
{
    return QStringLiteral("http://") + host + u':' + QString::number(port) + QStringLiteral("/v1");
}

// ---------------------------------------------------------------------------
// AppConfig

QString AppConfig::defaultKvorBaseUrl()
{
    return QString::fromUtf8(kBuiltInKvorBaseUrl);
}

AppConfig AppConfig::copyWith(const Changes &changes) const
{
    AppConfig result = *this;
    // A none in the changes means "keep", so these two folders can be replaced but not removed.
    // developMode and kvorBaseUrl are carried over from this object.
    if (changes.resultsRoot)
        result.resultsRoot = changes.resultsRoot;
    if (changes.transcriptSourceDirectory)
        result.transcriptSourceDirectory = changes.transcriptSourceDirectory;
    // Removing a path needs a flag of its own, because none already means "keep". The flag wins
    // when a new path is given as well.
    if (changes.clearProcessingProfileFilePath)
        result.processingProfileFilePath.reset();
    else if (changes.processingProfileFilePath)
        result.processingProfileFilePath = changes.processingProfileFilePath;
    if (changes.clearDocxTemplateFilePath)
        result.docxTemplateFilePath.reset();
    else if (changes.docxTemplateFilePath)
        result.docxTemplateFilePath = changes.docxTemplateFilePath;
    if (changes.llmSettings)
        result.llmSettings = *changes.llmSettings;
    if (changes.llmServerConfig)
        result.llmServerConfig = *changes.llmServerConfig;
    if (changes.modelDownloadUrl)
        result.modelDownloadUrl = changes.modelDownloadUrl;
    return result;
}

AppConfig AppConfig::fromJson(const OrderedJson &json)
{
    AppConfig config;
    const OrderedJson *storage = jsonMember(json, "storage");
    const OrderedJson *ui = jsonMember(json, "ui");
    const bool storageIsObject = storage != nullptr && storage->is_object();
    const bool uiIsObject = ui != nullptr && ui->is_object();

    if (storageIsObject) {
        // "storage_root" is used only when "results_root" is absent or null. A blank
        // "results_root" still counts as present and gives none.
        config.resultsRoot =
            readPath(*storage, jsonMemberAsText(*storage, "results_root") ? "results_root" : "storage_root");
        config.transcriptSourceDirectory = readPath(*storage, "transcript_source_directory");
    } else {
        // Without a "storage" object the folder is looked for at the top level; the transcript
        // folder then stays none.
        config.resultsRoot = readPath(json, "results_root");
    }
    // The same for "ui": without that object its members are read from the top level, so flat and
    // nested files both load.
    const OrderedJson &uiSource = uiIsObject ? *ui : json;
    config.processingProfileFilePath = readPath(uiSource, "processing_profile_file_path");
    config.docxTemplateFilePath = readPath(uiSource, "docx_template_file_path");

    const OrderedJson *llm = jsonMember(json, "llm");
    config.llmSettings = LocalLlmSettings::fromJson(llm ? *llm : OrderedJson());
    const OrderedJson *llmServer = jsonMember(json, "llm_server");
    config.llmServerConfig = LlmServerConfig::fromJson(llmServer ? *llmServer : OrderedJson());

    config.modelDownloadUrl = memberTrimmedText(json, "model_download_url");
    config.developMode = memberIsTrue(json, "develop_mode");
    // An absent or blank address gives the built-in one, and the next save writes that value into
    // the file.
    config.kvorBaseUrl = memberTrimmedText(json, "kvor_base_url").value_or(defaultKvorBaseUrl());
    return config;
}

OrderedJson AppConfig::toJson() const
{
    OrderedJson json = OrderedJson::object();
    // fromJson does not look at this number; it tells layouts apart by the members it finds.
    json["version"] = 2;
    json["storage"] = {{"results_root", optionalText(resultsRoot)},
                       {"transcript_source_directory", optionalText(transcriptSourceDirectory)}};
    json["ui"] = {{"processing_profile_file_path", optionalText(processingProfileFilePath)},
                  {"docx_template_file_path", optionalText(docxTemplateFilePath)}};
    json["llm"] = llmSettings.toJson();
    json["llm_server"] = llmServerConfig.toJson();
    json["model_download_url"] = optionalText(modelDownloadUrl);
    json["develop_mode"] = developMode;
    json["kvor_base_url"] = kvorBaseUrl.toStdString();
    return json;
}

// ---------------------------------------------------------------------------
// AppConfigStore

AppConfigStore::AppConfigStore(SecretStore &secretStore)
    : secretStore_(secretStore)
    , fileWrites_(std::make_shared<FileWrites>())
{
}

QString AppConfigStore::configFile() const
{
    return paths::join({appStorageDirectory(), QStringLiteral("app_config.json")});
}

QCoro::Task<AppConfig> AppConfigStore::loadOrCreate()
{
    const QString path = configFile();
    const bool exists = QFileInfo::exists(path);
    if (exists) {
        if (const std::optional<OrderedJson> json = readConfigObject(path)) {
            AppConfig config = AppConfig::fromJson(*json);
            // Remembers that the file holds a key. From now on writeFile puts it back into the
            // file, until save or moveApiKeyIntoStore has handed it to the secure store.
            if (!config.llmSettings.apiKey.isEmpty())
                keyOnlyInFile_ = config.llmSettings.apiKey; // normalised: trimmed
            // moveApiKeyIntoStore later writes this configuration again, without the key.
            written_ = config;
            co_return config;
        }
    }

    AppConfig defaults;
    // Must come before save, which would replace the unreadable file with the defaults.
    if (exists)
        keepUnreadableFile(path);
    co_await save(defaults);
    co_return defaults;
}

std::optional<QString> AppConfigStore::knownApiKey() const
{
    // The key from the file comes first, as the secure store may not have it yet. None means not
    // known so far, while an empty text means known to be absent.
    return keyOnlyInFile_ ? keyOnlyInFile_ : storedApiKey_;
}

QCoro::Task<QString> AppConfigStore::readApiKey()
{
    if (const std::optional<QString> known = knownApiKey()) {
        QString key = *known;
        co_return key; // a local: QCoro moves from a co_returned non-const lvalue
    }
    // Asked once: a missing entry is remembered as an empty key, so later calls return without
    // another read.
    const std::optional<QString> stored = co_await secretStore_.read(QString::fromLatin1(kApiKeyEntry));
    // A save while the read waited knows better.
    if (!knownApiKey())
        storedApiKey_ = trimmed(stored.value_or(QString()));
    QString key = knownApiKey().value_or(QString());
    co_return key;
}

QCoro::Task<> AppConfigStore::save(AppConfig config)
{
    // Numbered now, in the order of the calls: of two saves the later one
    // leaves its file, whichever ends first.
    const quint64 serial = ++writesStarted_;
    const QString apiKey = trimmed(config.llmSettings.apiKey);
    // Taken after the trimming above, so a key that differs only in surrounding blanks is not
    // stored again.
    const std::optional<QString> known = knownApiKey();
    // With a known key "a", saving an empty one clears the stored key. With no key known, an empty
    // one leaves the store untouched, because the configuration may simply not have had its key
    // read yet.
    if (known ? apiKey != *known : !apiKey.isEmpty()) {
        try {
            // The store comes before the file. If it refuses the key, the exception leaves the
            // file and both remembered keys as they were, and the unused serial number does no
            // harm.
            co_await secretStore_.write(QString::fromLatin1(kApiKeyEntry), apiKey);
        } catch (const SecretStoreException &failure) {
            throw SecretStoreException(QStringLiteral("Не удалось сохранить ключ доступа: ")
                                       + continuingSentence(failure.message()));
        }
        storedApiKey_ = apiKey;
        // Cleared before writeFile, which would otherwise copy the old key into the new file.
        keyOnlyInFile_.reset();
    }
    co_await writeFile(std::move(config), serial);
}

QCoro::Task<> AppConfigStore::moveApiKeyIntoStore()
{
    if (!keyOnlyInFile_)
        co_return;
    // A copy, because a save may reset or replace the member while the write below is waiting.
    const QString key = *keyOnlyInFile_;
    try {
        co_await secretStore_.write(QString::fromLatin1(kApiKeyEntry), key);
    } catch (const SecretStoreException &) {
        co_return; // the file keeps it
    }
    storedApiKey_ = key;
    if (keyOnlyInFile_ != key)
        co_return; // a save meanwhile wrote another key and its file
    // Has to happen before the rewrite, whose whole purpose is a file without the key. It takes a
    // fresh serial number, so it counts as newer than the saves started before it.
    keyOnlyInFile_.reset();
    if (written_)
        co_await writeFile(*written_, ++writesStarted_);
}

QCoro::Task<> AppConfigStore::writeFile(AppConfig config, quint64 serial)
{
    // Built before the first suspension, so the bytes match the key state at the call even if it
    // changes while the write waits.
    OrderedJson json = config.toJson();
    // Until the key is in the secure store, the file keeps it.
    if (keyOnlyInFile_)
        json["llm"]["api_key"] = keyOnlyInFile_->toStdString();
    // Written through to the disk, which can take a while on a busy one:
    // not on the caller's thread. The pool may run two writes at once or
    // out of order; a write older than the one on the disk is left out, so
    // the file always ends with the newest configuration.
    auto writing = runWriteInBackground(
        [writes = fileWrites_, serial, path = configFile(), bytes = encodeAppJson(json)] {
            // Held across both the check and the write, so they act as one step. If serial 3 has
            // been written, newest is 3, and a late serial 2 returns without touching the file.
            // The lambda shares ownership of the mutex and holds its own path and bytes, so it
            // does not need the store object.
            QMutexLocker lock(&writes->mutex);
            if (serial < writes->newest)
                return;
            writeFileAtomically(path, bytes);
            // Set only after the write, so a write that throws does not keep an older waiting one
            // from reaching the disk.
            writes->newest = serial;
        },
        QDir::toNativeSeparators(configFile()));
    co_await writing;
    // A write that was left out also gets here without an error, and callers may resume out of
    // order. The comparison keeps written_ at the configuration with the highest serial number
    // that came through.
    if (serial > writtenSerial_) {
        writtenSerial_ = serial;
        written_ = std::move(config);
    }
}

// ---------------------------------------------------------------------------
// Storage folders

QString appStorageDirectory()
{
    // The configuration file, the profiles and the templates all lie below this folder, so
    // changing it moves them together.
    return paths::join({appDataRootPath(), QStringLiteral("NUV_vudozorad")});
}

QString processingProfilesDirectory()
{
    return paths::join({appStorageDirectory(), QStringLiteral("processing_profiles")});
}

QString docxTemplatesDirectory()
{
    return paths::join({appStorageDirectory(), QStringLiteral("docx_templates")});
}

QString modelsDirectory()
{
    // Models go to the folder Windows shares between its users, when it is set, and otherwise next
    // to the other application data.
    const QString programData = qEnvironmentVariable("PROGRAMDATA");
    if (!trimmed(programData).isEmpty())
        return paths::join({programData, QStringLiteral("NUV_vudozorad"), QStringLiteral("models")});
    return paths::join({appStorageDirectory(), QStringLiteral("models")});
}

} // namespace nuv

// The local server page of the settings dialog: context window, connection,
// switches, the command-line preview and the reset to defaults. Everything
// here changes only the draft.

#include "editors/settings_dialog_state.h"

#include "base/unicode_text.h"
#include "editors/settings_texts.h"
#include "llm/local_llm_server_manager.h"

namespace nuv {

namespace {

constexpr int kMinFieldContext = 32768;
constexpr int kMaxFieldContext = 131072;
constexpr int kLargeContext = 81920;

constexpr int kDefaultContext = 49152;
constexpr int kDefaultPort = 8888;

bool inRange(const std::optional<int> &value, int low, int high)
{
    return value && *value >= low && *value <= high;
}

// The field's trimmed text is not empty and is not the draft's value as
// written.
bool differsFromDraft(const QString &text, int value)
{
    const QString typed = trimmed(text);
    return !typed.isEmpty() && typed != QString::number(value);
}

} // namespace

const QList<int> &SettingsDialogState::contextPresets()
{
    static const QList<int> presets = {32768, 40960, 49152, 65536, 81920};
    return presets;
}

QString SettingsDialogState::contextPresetLabel(int size)
{
    return QString::number(size / 1024) + u'K';
}

void SettingsDialogState::chooseContextPreset(int size)
{
    draftServerConfig_ = draftServerConfig_.copyWith({.ctxSize = size});
    texts_.ctxSize = QString::number(size);
    rebuild();
}

void SettingsDialogState::setCtxSizeText(const QString &text)
{
    texts_.ctxSize = text;
    const std::optional<int> value = parseWholeInteger(text);
    if (inRange(value, kMinFieldContext, kMaxFieldContext))
        draftServerConfig_ = draftServerConfig_.copyWith({.ctxSize = *value});
    rebuild();
}

void SettingsDialogState::setHostText(const QString &text)
{
    texts_.host = text;
    const QString host = trimmed(text);
    if (!host.isEmpty())
        draftServerConfig_ = draftServerConfig_.copyWith({.host = host});
    rebuild();
}

void SettingsDialogState::setPortText(const QString &text)
{
    texts_.port = text;
    const std::optional<int> value = parseWholeInteger(text);
    if (inRange(value, 1, 65535))
        draftServerConfig_ = draftServerConfig_.copyWith({.port = *value});
    rebuild();
}

std::optional<QString> SettingsDialogState::ctxSizeError() const
{
    if (differsFromDraft(texts_.ctxSize, draftServerConfig_.ctxSize))
        return QStringLiteral("32K–128K");
    return std::nullopt;
}

std::optional<QString> SettingsDialogState::hostError() const
{
    if (trimmed(texts_.host).isEmpty())
        return QStringLiteral("Укажите");
    return std::nullopt;
}

std::optional<QString> SettingsDialogState::portError() const
{
    if (differsFromDraft(texts_.port, draftServerConfig_.port))
        return QStringLiteral("1–65535");
    return std::nullopt;
}

bool SettingsDialogState::showsLargeContextWarning() const
{
    return draftServerConfig_.ctxSize > kLargeContext;
}

void SettingsDialogState::setCpuMoeOffload(bool on)
{
    draftServerConfig_ = draftServerConfig_.copyWith({.cpuMoeOffload = on});
    rebuild();
}

void SettingsDialogState::setStopOnAppExit(bool on)
{
    draftServerConfig_ = draftServerConfig_.copyWith({.stopOnAppExit = on});
    rebuild();
}

QString SettingsDialogState::diagnosticsCommandLine() const
{
    const QString model = trimmed(draftServerConfig_.modelPath).isEmpty()
                              ? QStringLiteral("<модель не выбрана>")
                              : draftServerConfig_.modelPath;
    QStringList items = {QStringLiteral("llama-server")};
    items += buildLocalServerArguments(draftServerConfig_, model);
    return items.join(u' ');
}

QCoro::Task<> SettingsDialogState::confirmReset()
{
    QPointer<SettingsDialogState> self(this);
    ConfirmationRequest request{
        .title = QStringLiteral("Сбросить настройки локального сервера?"),
        .lines = {QStringLiteral(
                      "Контекстное окно, параметры соединения и тумблеры вернутся к исходным значениям."),
                  QStringLiteral("Выбранная модель и путь к llama-server не изменятся."),
                  QStringLiteral("Для применения сохраните настройки.")},
        .actionLabel = QStringLiteral("Сбросить"),
    };
    const bool confirmed = co_await askConfirmation(std::move(request));
    if (!self || !self->open_ || !confirmed)
        co_return;
    draftServerConfig_ = draftServerConfig_.copyWith({
        .host = QStringLiteral("127.0.0.1"),
        .port = kDefaultPort,
        .ctxSize = kDefaultContext,
        .cpuMoeOffload = false,
        .stopOnAppExit = true,
    });
    texts_.ctxSize = QString::number(kDefaultContext);
    texts_.host = QStringLiteral("127.0.0.1");
    texts_.port = QString::number(kDefaultPort);
    rebuild();
}

} // namespace nuv

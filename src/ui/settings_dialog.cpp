#include "ui/settings_dialog.h"

#include "editors/settings_dialog_state.h"
#include "ui/app_theme.h"
#include "ui/settings_views.h"
#include "ui/ui_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace nuv {

// One page of the dialog: built once, shown again from the state on every
// change.
class SettingsDialog::Page : public QWidget {
public:
    explicit Page(SettingsDialogState &state, QWidget *parent = nullptr)
        : QWidget(parent)
        , state_(state)
        , layout_(new QVBoxLayout(this))
    {
        layout_->setContentsMargins(4, 4, 12, 12);
        layout_->setSpacing(14);
    }

    virtual void refresh() = 0;
    // The page has just become the one shown.
    virtual void opened() {}
    // Puts the page's controls in the order Tab walks them, once the page
    // is in the dialog: in a window of its own the order is a ring whose
    // start is the page itself, which no order of its controls can move.
    virtual void orderTabs() {}

protected:
    QLabel *heading(const QString &text)
    {
        QLabel *label = wrappedLabel(text, theme::font(20, QFont::Bold), theme::text(), this);
        layout_->addWidget(label);
        return label;
    }

    SettingsDialogState &state_;
    QVBoxLayout *layout_;
};

namespace {

using Page = SettingsDialog::Page;

// Runs an operation of the state without waiting for it; its failures are
// shown by the state itself.
void start(QCoro::Task<> task)
{
    Q_UNUSED(task);
}

QString providerLabel(LlmProvider provider)
{
    switch (provider) {
    case LlmProvider::kvor:
        return QStringLiteral("Сервер Тарвел");
    case LlmProvider::local:
        return QStringLiteral("Локальный сервер");
    case LlmProvider::external:
        return QStringLiteral("Внешний провайдер");
    }
    return {};
}

// ---------------------------------------------------------------------------
// "Выбор сервера"

class ServerSelectionPage : public Page {
public:
    explicit ServerSelectionPage(SettingsDialogState &state)
        : Page(state)
        , providers_(new SettingsChoiceBox(QStringLiteral("Сервер обработки"), this))
        , warning_(new InlineStatus(this))
    {
        setObjectName(QStringLiteral("serverSelectionPage"));
        heading(QStringLiteral("Выбор сервера обработки"));
        providers_->setObjectName(QStringLiteral("providerBox"));
        for (LlmProvider provider : kProviders)
            providers_->addItem(providerLabel(provider));
        providers_->setMaximumWidth(420);
        layout_->addWidget(providers_);
        layout_->addWidget(warning_);
        layout_->addWidget(wrappedLabel(
            QStringLiteral("Сервер также можно быстро переключить в выпадающем списке на верхней панели."),
            theme::font(13), theme::textMuted(), this));
        layout_->addStretch(1);
        connect(providers_, &QComboBox::activated, this,
                [this](int index) { state_.changeProvider(kProviders[std::size_t(index)]); });
    }

    void refresh() override
    {
        const auto at = std::find(kProviders.begin(), kProviders.end(), state_.draftSettings().provider);
        providers_->setCurrentIndex(int(at - kProviders.begin()));
        warning_->showMessage(state_.providerWarning(), StatusKind::error);
    }

private:
    static constexpr std::array<LlmProvider, 3> kProviders = {LlmProvider::kvor, LlmProvider::local,
                                                              LlmProvider::external};
    SettingsChoiceBox *providers_;
    InlineStatus *warning_;
};

// ---------------------------------------------------------------------------
// "Сервер Тарвел..."

class KvorPage : public Page {
public:
    explicit KvorPage(SettingsDialogState &state)
        : Page(state)
        , box_(new SettingsCard(QString(), QString(), this))
        , subscription_(wrappedLabel(QString(), theme::font(15, QFont::Bold), theme::text(), box_))
        , expiry_(wrappedLabel(QString(), theme::font(14), theme::textMuted(), box_))
        , usage_(new QProgressBar(box_))
        , requests_(wrappedLabel(QString(), theme::font(14), theme::text(), box_))
        , error_(new InlineStatus(this))
        , refresh_(new TextButton(QStringLiteral("Обновить статус"), Icon::refresh, true, QColor(), this))
        , account_(new TextButton(QStringLiteral("Личный кабинет"), Icon::openInNew, false, QColor(), this))
    {
        setObjectName(QStringLiteral("kvorPage"));
        heading(QStringLiteral("Сервер Тарвел"));
        box_->setObjectName(QStringLiteral("kvorStatusBox"));
        subscription_->setAccessibleDescription(QStringLiteral("Подписка"));
        expiry_->setAccessibleDescription(QStringLiteral("Срок действия"));
        requests_->setAccessibleDescription(QStringLiteral("Запросы"));
        usage_->setObjectName(QStringLiteral("kvorUsage"));
        usage_->setAccessibleName(QStringLiteral("Использование запросов"));
        usage_->setTextVisible(false);
        usage_->setFixedHeight(8);
        usage_->setStyleSheet(
            QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                           "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                .arg(theme::surfaceHigh().name(), theme::primary().name()));
        box_->content()->addWidget(subscription_);
        box_->content()->addWidget(expiry_);
        box_->content()->addWidget(usage_);
        box_->content()->addWidget(requests_);
        error_->setObjectName(QStringLiteral("kvorStatusError"));
        layout_->addWidget(error_);
        layout_->addWidget(box_);
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(10);
        buttons->addWidget(refresh_);
        buttons->addWidget(account_);
        buttons->addStretch(1);
        layout_->addLayout(buttons);
        layout_->addStretch(1);
        connect(refresh_, &QPushButton::clicked, this, [this] { runAction(true); });
        connect(account_, &QPushButton::clicked, this, [this] { runAction(false); });
        // Both are off while either action runs.
        keepKeyboardWhileOff(refresh_);
        keepKeyboardWhileOff(account_);
    }

    void refresh() override
    {
        const auto view = state_.cloudStatusView();
        box_->setVisible(view.has_value());
        if (view) {
            setLabelText(subscription_, view->subscription);
            setLabelText(expiry_, view->expiry);
            setLabelText(requests_, view->requests);
            if (view->fraction) {
                usage_->setRange(0, 1000);
                usage_->setValue(int(*view->fraction * 1000));
            } else {
                usage_->setRange(0, 0);
            }
        }
        error_->showMessage(state_.cloudStatusError(), StatusKind::error);
        refresh_->setEnabled(!state_.cloudBusy());
        account_->setEnabled(!state_.cloudBusy());
    }

private:
    // The failure an action passes on is already reported by the workspace.
    static QCoro::Task<> runQuietly(QPointer<SettingsDialogState> state, bool refresh)
    {
        if (!state)
            co_return;
        try {
            QCoro::Task<> action = refresh ? state->refreshCloudStatus() : state->openPersonalAccount();
            co_await std::move(action);
        } catch (...) {
        }
    }
    void runAction(bool refresh) { runQuietly(QPointer<SettingsDialogState>(&state_), refresh); }

    SettingsCard *box_;
    QLabel *subscription_;
    QLabel *expiry_;
    QProgressBar *usage_;
    QLabel *requests_;
    InlineStatus *error_;
    TextButton *refresh_;
    TextButton *account_;
};

// ---------------------------------------------------------------------------
// "Локальный сервер"

class LocalServerPage : public Page {
public:
    explicit LocalServerPage(SettingsDialogState &state)
        : Page(state)
        , context_(new SettingsTextField(QStringLiteral("Размер, токенов"), QStringLiteral("32768–131072"),
                                         false, this))
        , largeWarning_(wrappedLabel(
              QStringLiteral(
                  "Контекст больше 80K рассчитан на профессиональные машины с большим объёмом памяти: "
                  "на типовом ПК обработка может завершиться нехваткой памяти или значительным "
                  "замедлением."),
              theme::font(13, QFont::DemiBold), theme::amberText(), this))
        , moe_(new ToggleSwitch(QStringLiteral("Часть модели в RAM"), this))
        , host_(new SettingsTextField(QStringLiteral("Хост"), QStringLiteral("127.0.0.1"), false, this))
        , port_(new SettingsTextField(QStringLiteral("Порт"), QStringLiteral("8888"), false, this))
        , stopOnExit_(new ToggleSwitch(QStringLiteral("Останавливать локальный сервер"), this))
        , launchToggle_(new TextButton(QStringLiteral("Параметры запуска"), Icon::expandMore, false,
                                       theme::text(), this))
        , commandLine_(wrappedLabel(QString(), QFont(QStringLiteral("monospace"), 10), theme::text(), this))
        , reset_(new TextButton(QStringLiteral("Сбросить к исходным"), Icon::refresh, false, QColor(), this))
    {
        setObjectName(QStringLiteral("localServerPage"));

        auto *window = new SettingsCard(QString(), QString(), this);
        window->content()->addWidget(wrappedLabel(QStringLiteral("Размер контекстного окна, токенов"),
                                                  theme::font(15, QFont::Bold), theme::text(), window));
        auto *chips = new QHBoxLayout;
        chips->setSpacing(8);
        for (int size : SettingsDialogState::contextPresets()) {
            auto *chip = new RingedButton(SettingsDialogState::contextPresetLabel(size), window);
            chip->setObjectName(QStringLiteral("contextChip") + QString::number(size));
            chip->setCheckable(true);
            chip->setCursor(Qt::PointingHandCursor);
            chip->setMinimumHeight(36);
            chip->setFont(theme::font(14, QFont::DemiBold));
            chip->setStyleSheet(
                QStringLiteral(
                    "QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                    " padding: 0 14px; }"
                    "QPushButton:checked { background: %4; color: %5; border-color: %4; }")
                    .arg(theme::panelBackground().name(), theme::text().name(), theme::outline().name(),
                         theme::primary().name(), theme::onPrimary().name()));
            connect(chip, &QPushButton::clicked, this, [this, size] { state_.chooseContextPreset(size); });
            chips->addWidget(chip);
            chips_.append(chip);
        }
        context_->setObjectName(QStringLiteral("contextField"));
        context_->setMinimumWidth(170);
        context_->setOnEdited([this](const QString &text) { state_.setCtxSizeText(text); });
        chips->addWidget(context_, 1, Qt::AlignTop);
        window->content()->addLayout(chips);
        largeWarning_->setObjectName(QStringLiteral("largeContextWarning"));
        window->content()->addWidget(largeWarning_);
        window->content()->addWidget(wrappedLabel(
            QStringLiteral(
                "Влияет на потребление памяти: недостаточный размер — ошибка обработки длинных стенограмм, "
                "избыточный — переполнение памяти и аварийный останов сервера. Выбирайте минимально "
                "достаточное значение."),
            theme::font(12), theme::textMuted(), window));
        auto *moeRow = new QHBoxLayout;
        moeRow->setSpacing(8);
        moeRow->addWidget(plainLabel(QStringLiteral("Часть модели в RAM"), theme::font(14, QFont::DemiBold),
                                     theme::text(), window));
        moeRow->addWidget(new InfoHint(
            QStringLiteral(
                "На моделях архитектуры MoE выносит часть экспертов в оперативную память, освобождая "
                "видеопамять под контекстное окно; при включении обработка замедляется. На других "
                "моделях игнорируется."),
            window));
        moeRow->addStretch(1);
        moe_->setObjectName(QStringLiteral("moeSwitch"));
        moeRow->addWidget(moe_);
        window->content()->addLayout(moeRow);
        connect(moe_, &QAbstractButton::clicked, this, [this](bool on) { state_.setCpuMoeOffload(on); });
        layout_->addWidget(window);

        auto *connection = new SettingsCard(QString(), QString(), this);
        auto *connectionRow = new QHBoxLayout;
        connectionRow->setSpacing(12);
        connectionRow->addWidget(
            plainLabel(QStringLiteral("Соединение"), theme::font(15, QFont::Bold), theme::text(), connection),
            0, Qt::AlignTop | Qt::AlignLeft);
        host_->setObjectName(QStringLiteral("hostField"));
        port_->setObjectName(QStringLiteral("portField"));
        host_->setOnEdited([this](const QString &text) { state_.setHostText(text); });
        port_->setOnEdited([this](const QString &text) { state_.setPortText(text); });
        connectionRow->addWidget(host_, 2, Qt::AlignTop);
        connectionRow->addWidget(port_, 1, Qt::AlignTop);
        connection->content()->addLayout(connectionRow);
        layout_->addWidget(connection);

        auto *exit = new SettingsCard(QString(), QString(), this);
        auto *exitRow = new QHBoxLayout;
        auto *exitText = new QVBoxLayout;
        exitText->setSpacing(2);
        exitText->addWidget(wrappedLabel(QStringLiteral("Останавливать локальный сервер"),
                                         theme::font(14, QFont::DemiBold), theme::text(), exit));
        exitText->addWidget(wrappedLabel(
            QStringLiteral("Если выключено — сервер продолжит работу после закрытия приложения."),
            theme::font(12), theme::textMuted(), exit));
        exitRow->addLayout(exitText, 1);
        stopOnExit_->setObjectName(QStringLiteral("stopOnExitSwitch"));
        exitRow->addWidget(stopOnExit_, 0, Qt::AlignVCenter);
        exit->content()->addLayout(exitRow);
        connect(stopOnExit_, &QAbstractButton::clicked, this,
                [this](bool on) { state_.setStopOnAppExit(on); });
        layout_->addWidget(exit);

        auto *launch = new SettingsCard(QString(), QString(), this);
        launchToggle_->setObjectName(QStringLiteral("launchParametersToggle"));
        launch->content()->addWidget(launchToggle_, 0, Qt::AlignLeft);
        commandLine_->setObjectName(QStringLiteral("commandLinePreview"));
        commandLine_->setAccessibleDescription(QStringLiteral("Командная строка"));
        commandLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        launch->content()->addWidget(commandLine_);
        connect(launchToggle_, &QPushButton::clicked, this,
                [this] { commandLine_->setVisible(!commandLine_->isVisible()); });
        layout_->addWidget(launch);

        auto *resetRow = new QHBoxLayout;
        resetRow->addStretch(1);
        reset_->setObjectName(QStringLiteral("resetLocalServerButton"));
        resetRow->addWidget(reset_);
        layout_->addLayout(resetRow);
        layout_->addStretch(1);
        connect(reset_, &QPushButton::clicked, this, [this] { start(state_.confirmReset()); });
    }

    // Tab in reading order: the chips, made last, come first.
    void orderTabs() override
    {
        const QList<QWidget *> order = {
            context_->lineEdit(), moe_,  host_->lineEdit(), port_->lineEdit(), stopOnExit_,
            launchToggle_,        reset_};
        QWidget *previous = chips_.last();
        for (QWidget *next : order)
            setTabOrder(std::exchange(previous, next), next);
    }

    void opened() override { commandLine_->hide(); }

    void refresh() override
    {
        const LlmServerConfig &draft = state_.draftServerConfig();
        for (QPushButton *chip : chips_)
            chip->setChecked(chip->objectName()
                             == QStringLiteral("contextChip") + QString::number(draft.ctxSize));
        context_->setText(state_.texts().ctxSize);
        context_->setErrorText(state_.ctxSizeError());
        largeWarning_->setVisible(state_.showsLargeContextWarning());
        moe_->setChecked(draft.cpuMoeOffload);
        host_->setText(state_.texts().host);
        host_->setErrorText(state_.hostError());
        port_->setText(state_.texts().port);
        port_->setErrorText(state_.portError());
        stopOnExit_->setChecked(draft.stopOnAppExit);
        setLabelText(commandLine_, state_.diagnosticsCommandLine());
    }

private:
    QList<QPushButton *> chips_;
    SettingsTextField *context_;
    QLabel *largeWarning_;
    ToggleSwitch *moe_;
    SettingsTextField *host_;
    SettingsTextField *port_;
    ToggleSwitch *stopOnExit_;
    TextButton *launchToggle_;
    QLabel *commandLine_;
    TextButton *reset_;
};

// ---------------------------------------------------------------------------
// "Выбор модели"

// The page of a locked section: a large lock, the heading and the reason.
QWidget *lockedPlaceholder(const QString &message, QWidget *parent)
{
    auto *placeholder = new QWidget(parent);
    placeholder->setObjectName(QStringLiteral("lockedPlaceholder"));
    auto *layout = new QVBoxLayout(placeholder);
    layout->setContentsMargins(24, 40, 24, 24);
    layout->setSpacing(14);
    layout->addStretch(1);
    layout->addWidget(iconLabel(Icon::lock, 56, theme::textFaint(), placeholder), 0, Qt::AlignHCenter);
    QLabel *title = wrappedLabel(QStringLiteral("Раздел недоступен на этом компьютере"),
                                 theme::font(18, QFont::Bold), theme::text(), placeholder);
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    auto *reason = new InlineStatus(message, true, false, placeholder);
    reason->setObjectName(QStringLiteral("lockReason"));
    reason->setMaximumWidth(520);
    layout->addWidget(reason, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    return placeholder;
}

class ModelSelectionPage : public Page {
public:
    explicit ModelSelectionPage(SettingsDialogState &state)
        : Page(state)
        , models_(new SettingsChoiceBox(QStringLiteral("Модель для запуска"), this))
        , delete_(new TextButton(QStringLiteral("Удалить файл"), Icon::deleteOutline, false,
                                 theme::destructive(), this))
        , notice_(new InlineStatus(this))
        , url_(new SettingsTextField(QString(), QStringLiteral("https://…/model.gguf"), false, this))
        , download_(new TextButton(QStringLiteral("Загрузить модель"), Icon::download, true, QColor(), this))
        , downloadStatus_(new InlineStatus(this))
        , picked_(new ElidedLabel(QString(), this))
        , add_(new TextButton(QStringLiteral("Добавить файл"), Icon::uploadFile, true, QColor(), this))
        , copyStatus_(new InlineStatus(this))
    {
        setObjectName(QStringLiteral("modelSelectionPage"));
        if (state.modelPageLocked()) {
            layout_->addWidget(lockedPlaceholder(state.lockMessage().value_or(QString()), this), 1);
            for (QWidget *unused : std::initializer_list<QWidget *>{
                     models_, delete_, notice_, url_, download_, downloadStatus_, picked_, add_, copyStatus_})
                unused->hide();
            return;
        }

        auto *choose =
            new SettingsCard(QStringLiteral("Модель для запуска"),
                             QStringLiteral("Выбранная модель будет использоваться для запуска локального "
                                            "сервера."),
                             this);
        auto *chooseRow = new QHBoxLayout;
        chooseRow->setSpacing(10);
        models_->setObjectName(QStringLiteral("modelBox"));
        chooseRow->addWidget(models_, 1);
        delete_->setObjectName(QStringLiteral("deleteModelButton"));
        chooseRow->addWidget(delete_);
        choose->content()->addLayout(chooseRow);
        notice_->setObjectName(QStringLiteral("modelNotice"));
        choose->content()->addWidget(notice_);
        layout_->addWidget(choose);
        connect(models_, &QComboBox::activated, this, [this](int index) {
            if (index >= 0 && index < state_.availableModels().size())
                state_.selectModel(state_.availableModels()[index].path);
        });
        connect(delete_, &QPushButton::clicked, this, [this] { start(state_.deleteModel()); });

        auto *fetch = new SettingsCard(
            QStringLiteral("Загрузка модели"),
            QStringLiteral("Прямая ссылка для загрузки модели в формате GGUF из Интернета."), this);
        url_->setObjectName(QStringLiteral("downloadUrlField"));
        url_->setAccessibleName(QStringLiteral("Ссылка на файл модели"));
        url_->lineEdit()->setAccessibleName(QStringLiteral("Ссылка на файл модели"));
        url_->setOnEdited([this](const QString &text) { state_.setDownloadUrlText(text); });
        fetch->content()->addWidget(url_);
        download_->setObjectName(QStringLiteral("downloadModelButton"));
        fetch->content()->addWidget(download_, 0, Qt::AlignLeft);
        downloadStatus_->setObjectName(QStringLiteral("downloadStatus"));
        fetch->content()->addWidget(downloadStatus_);
        layout_->addWidget(fetch);
        connect(download_, &QPushButton::clicked, this, [this] { start(state_.startDownload()); });

        auto *copy =
            new SettingsCard(QStringLiteral("Добавление с диска"),
                             QStringLiteral("Файл модели будет скопирован в папку приложения."), this);
        auto *pickedBox = new QFrame(copy);
        pickedBox->setObjectName(QStringLiteral("pickedFileBox"));
        pickedBox->setStyleSheet(
            QStringLiteral("QFrame#pickedFileBox { background: %1; border: 1px solid %2; "
                           "border-radius: 10px; }")
                .arg(theme::surfaceLow().name(), theme::outlineFaint().name()));
        auto *pickedLayout = new QHBoxLayout(pickedBox);
        pickedLayout->setContentsMargins(14, 10, 14, 10);
        picked_->setObjectName(QStringLiteral("pickedFileName"));
        picked_->setFont(theme::font(14, QFont::Medium));
        pickedLayout->addWidget(picked_);
        auto *copyRow = new QHBoxLayout;
        copyRow->setSpacing(10);
        copyRow->addWidget(pickedBox, 1);
        add_->setObjectName(QStringLiteral("addModelFileButton"));
        copyRow->addWidget(add_);
        copy->content()->addLayout(copyRow);
        copyStatus_->setObjectName(QStringLiteral("copyStatus"));
        copy->content()->addWidget(copyStatus_);
        layout_->addWidget(copy);
        layout_->addStretch(1);
        connect(add_, &QPushButton::clicked, this, [this] { start(state_.addFile()); });
    }

    void refresh() override
    {
        if (state_.modelPageLocked())
            return;
        QStringList labels;
        for (const ModelFileInfo &model : state_.availableModels())
            labels.append(SettingsDialogState::modelChoiceLabel(model));
        QStringList shown;
        for (int i = 0; i < models_->count(); ++i)
            shown.append(models_->itemText(i));
        if (shown != labels) {
            models_->clear();
            models_->addItems(labels);
        }
        models_->setPlaceholderText(labels.isEmpty() ? QStringLiteral("Нет доступных моделей")
                                                     : QStringLiteral("Выберите модель"));
        const std::optional<qsizetype> selected = state_.selectedModelIndex();
        models_->setCurrentIndex(selected ? int(*selected) : -1);
        delete_->setEnabled(selected.has_value() && !state_.transferBusy());
        notice_->showMessage(state_.modelNotice(), StatusKind::warning);

        url_->setText(state_.texts().downloadUrl);
        download_->setBusy(state_.transferBusy());
        downloadStatus_->showMessage(state_.downloadMessage(),
                                     state_.downloadMessageIsError() ? StatusKind::error : StatusKind::info);

        const bool picked = !state_.pickedFileName().isEmpty();
        picked_->setText(picked ? state_.pickedFileName() : QStringLiteral("Файл не выбран"));
        picked_->setColor(picked ? theme::text() : theme::textFaint());
        add_->setEnabled(!state_.transferBusy());
        copyStatus_->showMessage(state_.copyMessage(),
                                 state_.copyMessageIsError() ? StatusKind::error : StatusKind::info);
    }

private:
    SettingsChoiceBox *models_;
    TextButton *delete_;
    InlineStatus *notice_;
    SettingsTextField *url_;
    TextButton *download_;
    InlineStatus *downloadStatus_;
    ElidedLabel *picked_;
    TextButton *add_;
    InlineStatus *copyStatus_;
};

// ---------------------------------------------------------------------------
// "Внешний провайдер"

class ExternalProviderPage : public Page {
public:
    explicit ExternalProviderPage(SettingsDialogState &state)
        : Page(state)
        , url_(new SettingsTextField(QStringLiteral("URL сервера"),
                                     QStringLiteral("http://192.168.1.20:8000/v1"), false, this))
        , model_(
              new SettingsTextField(QStringLiteral("Модель"), QStringLiteral("Название модели"), false, this))
        , key_(new SettingsTextField(QStringLiteral("API key"),
                                     QStringLiteral("Ключ доступа (необязательно)"), true, this))
        , keyNote_(new InlineStatus(this))
    {
        setObjectName(QStringLiteral("externalProviderPage"));
        heading(QStringLiteral("Внешний провайдер"));
        url_->setObjectName(QStringLiteral("externalUrlField"));
        model_->setObjectName(QStringLiteral("externalModelField"));
        key_->setObjectName(QStringLiteral("apiKeyField"));
        url_->setOnEdited([this](const QString &text) { state_.setExternalUrlText(text); });
        model_->setOnEdited([this](const QString &text) { state_.setExternalModelText(text); });
        key_->setOnEdited([this](const QString &text) { state_.setApiKeyText(text); });
        keyNote_->setObjectName(QStringLiteral("apiKeyNote"));
        keyNote_->setAccessibleDescription(QStringLiteral("Ключ доступа"));
        auto *card = new SettingsCard(QString(), QString(), this);
        for (SettingsTextField *field : {url_, model_, key_})
            card->content()->addWidget(field);
        card->content()->addWidget(keyNote_);
        layout_->addWidget(card);
        layout_->addStretch(1);
    }

    void refresh() override
    {
        url_->setText(state_.texts().externalUrl);
        model_->setText(state_.texts().externalModel);
        key_->setText(state_.texts().apiKey);
        // Why the stored key is not in the field: the secure store.
        keyNote_->showMessage(state_.apiKeyNote(),
                              state_.apiKeyNoteIsWarning() ? StatusKind::warning : StatusKind::info);
    }

private:
    SettingsTextField *url_;
    SettingsTextField *model_;
    SettingsTextField *key_;
    InlineStatus *keyNote_;
};

// ---------------------------------------------------------------------------
// "Рабочие папки"

class FoldersPage : public Page {
public:
    explicit FoldersPage(SettingsDialogState &state)
        : Page(state)
        , results_(new ReadOnlySetting(QStringLiteral("Текущая папка")))
        , transcripts_(new ReadOnlySetting(QStringLiteral("Текущая папка")))
    {
        setObjectName(QStringLiteral("foldersPage"));
        auto *resultsCard = new SettingsCard(QStringLiteral("Папка результатов"), QString(), this);
        results_->setObjectName(QStringLiteral("resultsFolder"));
        resultsCard->content()->addWidget(results_);
        auto *changeResults =
            new TextButton(QStringLiteral("Изменить"), Icon::folderOpen, false, QColor(), resultsCard);
        changeResults->setObjectName(QStringLiteral("changeResultsFolderButton"));
        resultsCard->content()->addWidget(changeResults, 0, Qt::AlignLeft);
        layout_->addWidget(resultsCard);

        auto *transcriptsCard = new SettingsCard(
            QStringLiteral("Папка загрузки стенограмм"),
            QStringLiteral("Эта папка будет открываться по умолчанию при добавлении файлов стенограмм."),
            this);
        transcripts_->setObjectName(QStringLiteral("transcriptFolder"));
        transcriptsCard->content()->addWidget(transcripts_);
        auto *changeTranscripts =
            new TextButton(QStringLiteral("Изменить"), Icon::folderOpen, false, QColor(), transcriptsCard);
        changeTranscripts->setObjectName(QStringLiteral("changeTranscriptFolderButton"));
        transcriptsCard->content()->addWidget(changeTranscripts, 0, Qt::AlignLeft);
        layout_->addWidget(transcriptsCard);
        layout_->addStretch(1);
        connect(changeResults, &QPushButton::clicked, this, [this] { start(state_.changeResultsFolder()); });
        connect(changeTranscripts, &QPushButton::clicked, this,
                [this] { start(state_.changeTranscriptFolder()); });
    }

    void refresh() override
    {
        results_->setValue(state_.resultsFolderLabel());
        transcripts_->setValue(state_.transcriptFolderLabel());
    }

private:
    ReadOnlySetting *results_;
    ReadOnlySetting *transcripts_;
};

} // namespace

// ---------------------------------------------------------------------------

SettingsDialog::SettingsDialog(SettingsDialogState &state, QWidget *parent)
    : QDialog(parent)
    , state_(state)
    , header_(new DialogHeader(Icon::settings, QStringLiteral("Настройки"), this))
    , stack_(new QStackedWidget(this))
    , lockNotice_(new InlineStatus(this))
    , lockNoticeTimer_(new QTimer(this))
    , saveStatus_(new InlineStatus(this))
    , fileDialogNotice_(new InlineStatus(this, InlineStatus::Wrap::anywhere))
    , cancel_(new TextButton(QStringLiteral("Отмена"), Icon::close, false, QColor(), this))
    , save_(new ActionButton(QStringLiteral("Сохранить настройки"), Icon::save, false, 0, this))
{
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("Настройки"));
    setAccessibleName(QStringLiteral("Настройки"));
    setModal(true);
    setMinimumSize(860, 600);
    resize(980, 700);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(16);
    layout->addWidget(header_);
    connect(header_, &DialogHeader::closeRequested, this, [this] { state_.cancel(); });

    auto *body = new QHBoxLayout;
    body->setSpacing(18);
    auto *navigation = new QVBoxLayout;
    navigation->setSpacing(2);
    const std::array<std::pair<Icon, QString>, kPageCount> entries = {{
        {Icon::tune, QStringLiteral("Выбор сервера")},
        {Icon::cloud, QStringLiteral("Сервер Тарвел...")},
        {Icon::computer, QStringLiteral("Локальный сервер")},
        {Icon::memory, QStringLiteral("Выбор модели")},
        {Icon::openInNew, QStringLiteral("Внешний провайдер")},
        {Icon::folder, QStringLiteral("Рабочие папки")},
    }};
    for (int i = 0; i < kPageCount; ++i) {
        auto *entry = new NavigationEntry(entries[i].first, entries[i].second, this);
        entry->setObjectName(QStringLiteral("settingsNavigation%1").arg(i));
        entry->setLocked(state_.isPageLocked(i));
        connect(entry, &QAbstractButton::clicked, this, [this, i] {
            if (const std::optional<QString> notice = state_.navigate(i))
                showLockNotice(*notice);
        });
        navigation->addWidget(entry);
        entries_[i] = entry;
    }
    navigation->addStretch(1);
    auto *navigationPane = new QWidget(this);
    navigationPane->setFixedWidth(244);
    navigationPane->setLayout(navigation);
    body->addWidget(navigationPane);

    pages_ = {new ServerSelectionPage(state_),  new KvorPage(state_),
              new LocalServerPage(state_),      new ModelSelectionPage(state_),
              new ExternalProviderPage(state_), new FoldersPage(state_)};
    for (Page *page : pages_) {
        auto *scroll = new QScrollArea(stack_);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // No stop of its own for Tab, where it would hold the focus unseen:
        // the controls of the page take it, and the area scrolls them into
        // view.
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        scroll->viewport()->setAutoFillBackground(false);
        page->setAutoFillBackground(false);
        scroll->setWidget(page);
        stack_->addWidget(scroll);
        page->orderTabs();
    }
    // The light ground behind the pages, with rounded corners.
    auto *ground = new RoundedBox(theme::windowBackground(), 18, this);
    auto *groundLayout = new QVBoxLayout(ground);
    groundLayout->setContentsMargins(16, 16, 6, 6);
    groundLayout->addWidget(stack_);
    body->addWidget(ground, 1);
    layout->addLayout(body, 1);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(12);
    lockNotice_->setObjectName(QStringLiteral("lockNotice"));
    lockNotice_->hide();
    lockNoticeTimer_->setSingleShot(true);
    connect(lockNoticeTimer_, &QTimer::timeout, lockNotice_, &QWidget::hide);
    footer->addWidget(lockNotice_, 1);
    saveStatus_->setObjectName(QStringLiteral("saveStatus"));
    saveStatus_->hide();
    footer->addWidget(saveStatus_, 1);
    fileDialogNotice_->setObjectName(QStringLiteral("fileDialogNotice"));
    fileDialogNotice_->hide();
    footer->addWidget(fileDialogNotice_, 1);
    footer->addStretch(0);
    cancel_->setObjectName(QStringLiteral("settingsCancelButton"));
    footer->addWidget(cancel_);
    save_->setObjectName(QStringLiteral("saveSettingsButton"));
    save_->setMinimumWidth(230);
    footer->addWidget(save_);
    layout->addLayout(footer);
    connect(cancel_, &QPushButton::clicked, this, [this] { state_.cancel(); });
    save_->setOnPressed([this] { start(state_.saveSettings()); });
    // Tab in reading order: the footer's buttons, made before the left
    // column and the pages, come after them.
    QWidget *last = previousInFocusChain();
    while (last != this && last->focusPolicy() == Qt::NoFocus)
        last = last->previousInFocusChain();
    setTabOrder(last, cancel_);
    setTabOrder(cancel_, save_);

    connect(&state_, &SettingsDialogState::changed, this, &SettingsDialog::refresh);
    connect(&state_, &SettingsDialogState::closeRequested, this,
            [this](bool saved) { QDialog::done(saved ? QDialog::Accepted : QDialog::Rejected); });
    refresh();
}

SettingsDialog::~SettingsDialog() = default;

QWidget *SettingsDialog::currentPage() const
{
    return shownPage_ >= 0 ? pages_[std::size_t(shownPage_)] : nullptr;
}

void SettingsDialog::refresh()
{
    const int page = state_.shownPage();
    for (int i = 0; i < kPageCount; ++i)
        entries_[i]->setCurrent(i == page);
    if (page != shownPage_) {
        shownPage_ = page;
        stack_->setCurrentIndex(page);
        pages_[std::size_t(page)]->opened();
    }
    for (Page *each : pages_)
        each->refresh();
    saveStatus_->showMessage(state_.saveError(), StatusKind::error);
    if (state_.saveError()) {
        lockNotice_->hide();
        fileDialogNotice_->showMessage(std::nullopt, StatusKind::error);
    }
}

void SettingsDialog::showFileDialogNotice(const QString &message)
{
    lockNotice_->hide();
    fileDialogNotice_->showMessage(message, StatusKind::error);
}

void SettingsDialog::showLockNotice(const QString &message)
{
    lockNotice_->setStatus(message, StatusKind::error);
    lockNotice_->show();
    lockNoticeTimer_->start(kLockNoticeMs);
}

void SettingsDialog::reject()
{
    state_.cancel();
}

} // namespace nuv

#include "ui/cloud_dialogs.h"

#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace nuv {

namespace {

QString positionText(const std::optional<qint64> &position)
{
    return position ? QStringLiteral("Позиция в очереди: ") + QString::number(*position)
                    : QStringLiteral("Ожидаем начала обработки…");
}

// The queue's notice comes by itself, while the operator may be typing or
// pressing a button in the window: the keyboard starts on the dialog, not on
// «Отменить обработку», so that a key meant for the window does not give up
// the place in the queue. Tab brings it to the button, ringed; Escape closes
// the notice.
class QueueDialog : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void showEvent(QShowEvent *event) override
    {
        QDialog::showEvent(event);
        setFocus(Qt::ActiveWindowFocusReason);
    }
};

} // namespace

QDialog *createQueueDialog(QWidget *parent, PostprocessingScreenState &state)
{
    auto *dialog = new QueueDialog(parent);
    dialog->setObjectName(QLatin1String(kQueueDialogObjectName));
    dialog->setWindowTitle(QStringLiteral("Очередь на сервере Тарвел"));
    dialog->setMaximumWidth(420);
    dialog->setMinimumWidth(360);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(iconLabel(Icon::hourglass, 28, theme::primary(), dialog));
    header->addWidget(wrappedLabel(QStringLiteral("Очередь на сервере Тарвел"), theme::font(18, QFont::Bold),
                                   theme::text(), dialog),
                      1);
    layout->addLayout(header);
    auto *position = wrappedLabel(positionText(state.queuePosition()), theme::font(15, QFont::DemiBold),
                                  theme::text(), dialog);
    position->setObjectName(QStringLiteral("queuePosition"));
    position->setAccessibleDescription(QStringLiteral("Позиция в очереди"));
    layout->addWidget(position);
    layout->addWidget(
        wrappedLabel(QStringLiteral("Обработка начнется автоматически, это окно закроется само."),
                     theme::font(13), theme::textMuted(), dialog));
    layout->addSpacing(6);
    auto *cancel = new ActionButton(QStringLiteral("Отменить обработку"), Icon::stop, true, 0, dialog);
    cancel->setObjectName(QStringLiteral("cancelProcessingButton"));
    cancel->setButtonHeight(44);
    QPointer<PostprocessingScreenState> guard(&state);
    cancel->setOnPressed([guard] {
        if (guard)
            guard->stopGeneration();
    });
    layout->addWidget(cancel);
    QObject::connect(&state, &PostprocessingScreenState::changed, position, [position, guard] {
        if (guard) {
            position->setText(positionText(guard->queuePosition()));
            position->setAccessibleName(position->text());
        }
    });
    return dialog;
}

QDialog *createKvorAccessDialog(QWidget *parent, const QString &message)
{
    auto *dialog = new LightDismissDialog(parent);
    dialog->setObjectName(QLatin1String(kAccessDialogObjectName));
    dialog->setWindowTitle(QStringLiteral("Доступ к серверу Тарвел"));
    dialog->setAccessibleName(dialog->windowTitle());
    dialog->setMaximumWidth(480);
    dialog->setMinimumWidth(400);
    dialog->setStyleSheet(
        QStringLiteral("QDialog#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }")
            .arg(QLatin1String(kAccessDialogObjectName), theme::panelBackground().name(),
                 theme::outlineFaint().name()));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 20, 22);
    layout->setSpacing(14);
    auto *header = new DialogHeader(Icon::lock, QStringLiteral("Доступ к серверу Тарвел"), dialog);
    QObject::connect(header, &DialogHeader::closeRequested, dialog, &QDialog::reject);
    layout->addWidget(header);
    auto *text = wrappedLabel(message, theme::font(15, QFont::Medium), theme::text(), dialog);
    text->setObjectName(QStringLiteral("accessMessage"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text);
    layout->addWidget(
        wrappedLabel(QStringLiteral("Продлите подписку или пополните лимит запросов в личном кабинете."),
                     theme::font(13), theme::textMuted(), dialog));
    layout->addSpacing(4);
    auto *open =
        new ActionButton(QStringLiteral("Перейти в личный кабинет"), Icon::openInNew, false, 0, dialog);
    open->setObjectName(QStringLiteral("openAccountButton"));
    open->setOnPressed([dialog] { dialog->accept(); });
    layout->addWidget(open);
    if (parent) {
        dialog->adjustSize();
        const QRect area = parent->window()->geometry();
        dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    return dialog;
}

} // namespace nuv

#include "ui/model_transfer_dialog.h"

#include "editors/model_transfer.h"
#include "ui/app_theme.h"
#include "ui/settings_views.h"
#include "ui/ui_kit.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace nuv {

namespace {

constexpr int kBarSteps = 1000;

} // namespace

ModelTransferDialog::ModelTransferDialog(ModelTransfer &transfer, QWidget *parent)
    : QDialog(parent)
    , transfer_(transfer)
    , fileName_(new ElidedLabel(transfer.fileName(), this))
    , bar_(new QProgressBar(this))
    , size_(plainLabel(QString(), theme::font(13, QFont::Medium), theme::text(), this))
    , percent_(plainLabel(QString(), theme::font(13, QFont::Bold), theme::text(), this))
    , speed_(plainLabel(QString(), theme::font(13), theme::textMuted(), this))
    , timeLeft_(plainLabel(QString(), theme::font(13), theme::textMuted(), this))
    , error_(new InlineStatus(this, InlineStatus::Wrap::anywhere))
    , cancel_(new TextButton(QStringLiteral("Отмена"), Icon::close, false, QColor(), this))
    , close_(new TextButton(QStringLiteral("Закрыть"), Icon::close, false, QColor(), this))
{
    setObjectName(QStringLiteral("modelTransferDialog"));
    setWindowTitle(transfer.title());
    setAccessibleName(transfer.title());
    setModal(true);
    setMinimumWidth(440);
    setMaximumWidth(520);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);
    layout->addWidget(wrappedLabel(transfer.title(), theme::font(18, QFont::Bold), theme::text(), this));
    fileName_->setFont(theme::font(14, QFont::Medium));
    fileName_->setColor(theme::textMuted());
    layout->addWidget(fileName_);
    layout->addSpacing(4);

    bar_->setObjectName(QStringLiteral("transferProgress"));
    bar_->setAccessibleName(QStringLiteral("Ход передачи"));
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                                       "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                            .arg(theme::surfaceHigh().name(), theme::primary().name()));
    layout->addWidget(bar_);

    auto *sizes = new QHBoxLayout;
    sizes->setSpacing(8);
    size_->setAccessibleDescription(QStringLiteral("Передано"));
    percent_->setAccessibleDescription(QStringLiteral("Процент"));
    sizes->addWidget(size_, 1);
    sizes->addWidget(percent_);
    layout->addLayout(sizes);
    auto *rates = new QHBoxLayout;
    rates->setSpacing(8);
    speed_->setAccessibleDescription(QStringLiteral("Скорость"));
    timeLeft_->setAccessibleDescription(QStringLiteral("Осталось"));
    rates->addWidget(speed_, 1);
    rates->addWidget(timeLeft_);
    layout->addLayout(rates);

    error_->hide();
    layout->addWidget(error_);
    layout->addSpacing(4);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_->setObjectName(QStringLiteral("transferCancelButton"));
    close_->setObjectName(QStringLiteral("transferCloseButton"));
    buttons->addWidget(cancel_);
    buttons->addWidget(close_);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, [this] { transfer_.cancel(); });
    connect(close_, &QPushButton::clicked, this, [this] { transfer_.dismiss(); });
    connect(&transfer_, &ModelTransfer::changed, this, &ModelTransferDialog::refresh);
    connect(&transfer_, &ModelTransfer::finished, this, [this](bool ok) {
        finished_ = true;
        done(ok ? QDialog::Accepted : QDialog::Rejected);
    });
    // The speed and the time left move on while a transfer stalls.
    auto *ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, &ModelTransferDialog::refresh);
    ticker->start(kRefreshMs);
    refresh();
}

void ModelTransferDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The job starts once the dialog is on screen, once.
    if (!transfer_.started())
        QTimer::singleShot(0, this, [this] { transfer_.start(); });
}

void ModelTransferDialog::refresh()
{
    const bool failed = transfer_.error().has_value();
    const std::optional<double> fraction = transfer_.fraction();
    if (fraction || failed) {
        // A failed transfer stands still where it stopped.
        bar_->setRange(0, kBarSteps);
        bar_->setValue(int(fraction.value_or(0) * kBarSteps));
    } else {
        bar_->setRange(0, 0); // indeterminate
    }
    setLabelText(size_, transfer_.sizeText());
    setLabelText(percent_, transfer_.percentText().value_or(QString()));
    percent_->setVisible(transfer_.percentText().has_value());
    setLabelText(speed_, transfer_.speedText());
    speed_->setVisible(!failed);
    const std::optional<QString> left = transfer_.timeLeftText();
    setLabelText(timeLeft_, left.value_or(QString()));
    timeLeft_->setVisible(left.has_value() && !failed);

    if (failed)
        error_->setStatus(*transfer_.error(), StatusKind::error);
    error_->setVisible(failed);
    cancel_->setVisible(!failed);
    cancel_->setEnabled(!transfer_.cancelled());
    close_->setVisible(failed);
    // The dialog grows for the error's wrapped lines (it would keep the
    // one line it was given) and does not shrink back.
    if (failed)
        fitHeightToWidth(this, /*keepAsMinimum=*/true);
}

void ModelTransferDialog::reject()
{
    // Escape: only after an error, as "Закрыть".
    if (transfer_.error())
        transfer_.dismiss();
}

void ModelTransferDialog::closeEvent(QCloseEvent *event)
{
    if (finished_) {
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    if (transfer_.error())
        transfer_.dismiss();
}

} // namespace nuv

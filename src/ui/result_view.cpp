#include "ui/result_view.h"

#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/markdown_view.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/workspace_text.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace nuv {

// ---------------------------------------------------------------------------
// ReportRemarksBlock

ReportRemarksBlock::ReportRemarksBlock(QWidget *parent)
    : QFrame(parent)
    , icon_(new QLabel(this))
    , title_(new QLabel(QStringLiteral("Замечания по обработке"), this))
    , text_(new MarkdownView(MarkdownView::Look::remarks, this))
{
    setObjectName(QStringLiteral("reportRemarksBlock"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    icon_->setFixedSize(20, 20);
    icon_->setTextFormat(Qt::PlainText);
    header->addWidget(icon_);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(theme::font(15, QFont::Bold));
    title_->setAccessibleName(title_->text());
    header->addWidget(title_, 1);
    layout->addLayout(header);
    layout->addWidget(text_);
    text_->setAccessibleName(QStringLiteral("Замечания по обработке"));
    setRemarks(QString());
}

void ReportRemarksBlock::setRemarks(const QString &remarks)
{
    const bool actionable = hasActionableRemarks(remarks);
    if (!styled_ || actionable != actionable_) {
        styled_ = true;
        actionable_ = actionable;
        const QColor foreground = actionable ? theme::amberText() : theme::onPrimaryContainer();
        QPixmap pixmap(QSize(20, 20) * devicePixelRatioF());
        pixmap.setDevicePixelRatio(devicePixelRatioF());
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintIcon(painter, actionable ? Icon::warning : Icon::checkCircle, QRectF(0, 0, 20, 20), foreground);
        painter.end();
        icon_->setPixmap(pixmap);
        QPalette palette = title_->palette();
        palette.setColor(QPalette::WindowText, foreground);
        title_->setPalette(palette);
        text_->setTextColor(foreground);
        update();
    }
    text_->setVisible(!remarks.isEmpty());
    text_->showMarkdown(remarks);
}

void ReportRemarksBlock::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ground = actionable_ ? theme::amberContainer() : QColor(0xF6, 0xEC, 0xDF);
    const QColor border = actionable_ ? theme::withAlpha(theme::amber(), 0.8) : theme::outlineFaint();
    painter.setPen(QPen(border, 1));
    painter.setBrush(ground);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// ---------------------------------------------------------------------------
// ResultView

ResultView::ResultView(PostprocessingScreenState &state, QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , stack_(new QStackedLayout(this))
    , placeholder_(new EmptyState(Icon::sparkle, state.resultPlaceholder(), this))
    , scroll_(new QScrollArea(this))
    , content_(new QWidget)
    , report_(new MarkdownView(MarkdownView::Look::report, content_))
    , remarks_(new ReportRemarksBlock(content_))
    , renderTimer_(new QTimer(this))
    , scrollAnimation_(new QVariantAnimation(this))
{
    placeholder_->setObjectName(QStringLiteral("resultPlaceholder"));
    report_->setObjectName(QStringLiteral("reportText"));
    report_->setAccessibleName(QStringLiteral("Итоговый отчет"));
    auto *layout = new QVBoxLayout(content_);
    layout->setContentsMargins(18, 14, 18, 18);
    layout->setSpacing(18);
    layout->addWidget(report_);
    layout->addWidget(remarks_);
    layout->addStretch(1);
    remarks_->hide();
    content_->setAutoFillBackground(false);
    // The document frame's own ground shows through the scroll view.
    for (QWidget *widget : {static_cast<QWidget *>(scroll_), scroll_->viewport(), content_}) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, Qt::transparent);
        palette.setColor(QPalette::Base, Qt::transparent);
        widget->setPalette(palette);
    }
    scroll_->setWidget(content_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_->verticalScrollBar()->setSingleStep(40);
    stack_->addWidget(placeholder_);
    stack_->addWidget(scroll_);

    renderTimer_->setSingleShot(true);
    connect(renderTimer_, &QTimer::timeout, this, &ResultView::renderNow);
    scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    scrollAnimation_->setDuration(kScrollToEndMs);
    connect(scrollAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { scroll_->verticalScrollBar()->setValue(value.toInt()); });
    connect(&state_, &PostprocessingScreenState::resultScrollToEndRequested, this, [this] {
        scrollToEndPending_ = true;
        scheduleRender();
    });
    clock_.start();
    refresh();
}

bool ResultView::showsReport() const
{
    return stack_->currentWidget() == scroll_;
}

bool ResultView::renderPending() const
{
    return dirty_;
}

void ResultView::refresh()
{
    if (!state_.showsReport()) {
        placeholder_->setMessage(state_.resultPlaceholder());
        stack_->setCurrentWidget(placeholder_);
        return;
    }
    stack_->setCurrentWidget(scroll_);
    if (state_.resultText() != renderedText_ || int(state_.reportPresentation()) != renderedPresentation_)
        scheduleRender();
}

void ResultView::scheduleRender()
{
    dirty_ = true;
    if (renderTimer_->isActive())
        return;
    const qint64 now = clock_.elapsed();
    renderTimer_->start(int(std::max<qint64>(0, nextRenderAt_ - now)));
}

void ResultView::renderNow()
{
    renderTimer_->stop();
    if (!dirty_)
        return;
    dirty_ = false;
    QElapsedTimer cost;
    cost.start();
    if (state_.showsReport()) {
        renderedText_ = state_.resultText();
        renderedPresentation_ = int(state_.reportPresentation());
        report_->showMarkdown(state_.reportOnlyFinalText());
        const std::optional<QString> remarks = state_.presentedRemarks();
        if (remarks)
            remarks_->setRemarks(*remarks);
        remarks_->setVisible(remarks.has_value());
        content_->layout()->activate();
        ++renders_;
    }
    const qint64 spent = cost.nsecsElapsed();
    renderNanoseconds_ += spent;
    // The next rendering waits for the next frame, or twice as long as this
    // one took, so the event loop stays free most of the time.
    nextRenderAt_ = clock_.elapsed() + std::max<qint64>(kFrameMs, 2 * spent / 1000000);
    if (scrollToEndPending_) {
        scrollToEndPending_ = false;
        QTimer::singleShot(0, this, &ResultView::scrollToEnd);
    }
}

void ResultView::scrollToEnd()
{
    QScrollBar *bar = scroll_->verticalScrollBar();
    if (!isVisible()) {
        bar->setValue(bar->maximum());
        return;
    }
    scrollAnimation_->stop();
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(bar->maximum());
    scrollAnimation_->start();
}

} // namespace nuv

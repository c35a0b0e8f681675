#include "ui/result_view.h"

#include "base/unicode_text.h"
#include "report/report_presentation.h"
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

namespace {

// The start of the line after the break at `at`, or -1 while a '\r' at the
// very end may still be followed by '\n'.
qsizetype nextLineStart(const QString &text, qsizetype at)
{
    if (text.at(at) == u'\n')
        return at + 1;
    if (at + 1 >= text.size())
        return -1;
    return at + 1 + (text.at(at + 1) == u'\n' ? 1 : 0);
}

bool isRemarksHeading(QStringView line)
{
    if (!line.contains(u'#'))
        return false;
    return splitReportRemarks(line.toString()).remarks.has_value();
}

QString withUnixBreaks(const QString &text)
{
    if (!text.contains(u'\r'))
        return text;
    QString result = text;
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(u'\r', u'\n');
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// PresentedReport

void PresentedReport::reset(ReportPresentation presentation)
{
    *this = PresentedReport();
    started_ = true;
    presentation_ = presentation;
}

void PresentedReport::update(const QString &answer, ReportPresentation presentation)
{
    if (!started_ || presentation != presentation_ || answer.size() < answer_.size()
        || QStringView(answer).left(answer_.size()) != QStringView(answer_))
        reset(presentation);
    answer_ = answer;
    if (presentation_ == ReportPresentation::table) {
        presented_ = answer_;
        searchAnswer();
    } else {
        convertTables();
    }

    // A heading among the lines that may still change (the unfinished last
    // line, or the conversion of the answer's last lines) is searched for
    // every time; the split it gives lasts until the next update.
    qsizetype headingBegin = headingBegin_;
    qsizetype headingNext = headingNext_;
    if (headingBegin < 0) {
        qsizetype pos = volatileFrom_;
        while (pos <= presented_.size()) {
            const qsizetype end = lineBreakFrom(presented_, pos);
            const qsizetype lineEnd = end < 0 ? presented_.size() : end;
            if (isRemarksHeading(QStringView(presented_).mid(pos, lineEnd - pos))) {
                headingBegin = pos;
                headingNext = end < 0 ? presented_.size() : end + 1;
                if (end >= 0 && presented_.at(end) == u'\r' && end + 1 < presented_.size()
                    && presented_.at(end + 1) == u'\n')
                    ++headingNext;
                break;
            }
            if (end < 0)
                break;
            pos = end + 1;
        }
    }
    if (headingBegin < 0) {
        report_ = trimmedRight(presented_);
        remarks_.reset();
        return;
    }
    if (headingBegin == headingBegin_) {
        if (reportBeforeHeading_.isNull())
            reportBeforeHeading_ = trimmedRight(withUnixBreaks(presented_.left(headingBegin)));
        report_ = reportBeforeHeading_;
    } else {
        report_ = trimmedRight(withUnixBreaks(presented_.left(headingBegin)));
    }
    remarks_ = trimmed(withUnixBreaks(presented_.mid(headingNext)));
}

void PresentedReport::searchAnswer()
{
    qsizetype pos = searchedTo_;
    while (headingBegin_ < 0) {
        const qsizetype end = lineBreakFrom(answer_, pos);
        if (end < 0)
            break;
        const qsizetype next = nextLineStart(answer_, end);
        if (next < 0)
            break;
        if (isRemarksHeading(QStringView(answer_).mid(pos, end - pos))) {
            headingBegin_ = pos;
            headingNext_ = next;
            break;
        }
        pos = next;
    }
    searchedTo_ = pos;
    volatileFrom_ = pos;
}

void PresentedReport::convertTables()
{
    // The answer is converted up to the last finished line that holds no
    // "|": such a line belongs to no table, so the conversion of what comes
    // before it does not depend on what follows. The converted lines so far
    // enter each conversion as one line standing for the last of them
    // ("x" or an empty line), since a table's paragraphs open with an empty
    // line only after a line that is not empty.
    qsizetype pos = scannedFrom_;
    qsizetype chunkEnd = -1;
    qsizetype chunkNext = -1;
    while (true) {
        const qsizetype end = lineBreakFrom(answer_, pos);
        if (end < 0)
            break;
        const qsizetype next = nextLineStart(answer_, end);
        if (next < 0)
            break;
        if (!QStringView(answer_).mid(pos, end - pos).contains(u'|')) {
            chunkEnd = end;
            chunkNext = next;
        }
        pos = next;
    }
    scannedFrom_ = pos;
    const auto context = [this] {
        if (!convertedAny_)
            return QString();
        return convertedLastLineEmpty_ ? QStringLiteral("\n") : QStringLiteral("x\n");
    };
    if (chunkNext >= 0) {
        const QString head = context();
        // A last line "x" keeps the chunk's own last lines from the final
        // trimming; it is dropped again with the context line.
        QStringList lines =
            markdownTablesToParagraphs(head + answer_.mid(convertedFrom_, chunkEnd - convertedFrom_)
                                       + QStringLiteral("\nx"))
                .split(u'\n');
        if (!head.isEmpty())
            lines.removeFirst();
        lines.removeLast();
        appendConverted(lines);
        convertedFrom_ = chunkNext;
    }
    const QString head = context();
    QString rest = markdownTablesToParagraphs(head + answer_.mid(convertedFrom_));
    if (!head.isEmpty()) {
        const qsizetype firstBreak = rest.indexOf(u'\n');
        rest = firstBreak < 0 ? QString() : rest.mid(firstBreak + 1);
    }
    presented_ = converted_;
    volatileFrom_ = convertedAny_ ? converted_.size() + 1 : 0;
    if (!rest.isEmpty()) {
        if (convertedAny_)
            presented_ += u'\n';
        presented_ += rest;
    }
}

void PresentedReport::appendConverted(const QStringList &lines)
{
    for (const QString &line : lines) {
        if (convertedAny_)
            converted_ += u'\n';
        const qsizetype begin = converted_.size();
        converted_ += line;
        convertedAny_ = true;
        convertedLastLineEmpty_ = line.isEmpty();
        if (headingBegin_ < 0 && isRemarksHeading(line)) {
            headingBegin_ = begin;
            headingNext_ = converted_.size() + 1;
        }
    }
}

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
    text_->body()->setAccessibleName(QStringLiteral("Замечания по обработке"));
    text_->tail()->setAccessibleName(QStringLiteral("Замечания по обработке"));
    setRemarks(QString());
}

void ReportRemarksBlock::setRemarks(const QString &remarks, bool growing)
{
    if (!styled_ || remarks != remarks_) {
        remarks_ = remarks;
        const bool actionable = hasActionableRemarks(remarks);
        if (!styled_ || actionable != actionable_) {
            styled_ = true;
            actionable_ = actionable;
            const QColor foreground = actionable ? theme::amberText() : theme::onPrimaryContainer();
            icon_->setPixmap(iconPixmap(actionable ? Icon::warning : Icon::checkCircle, 20, foreground,
                                        devicePixelRatioF()));
            QPalette palette = title_->palette();
            palette.setColor(QPalette::WindowText, foreground);
            title_->setPalette(palette);
            text_->setTextColor(foreground);
            update();
        }
    }
    text_->setVisible(!remarks.isEmpty());
    text_->setMarkdown(remarks, growing);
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
    report_->body()->setAccessibleName(QStringLiteral("Итоговый отчет"));
    report_->tail()->setAccessibleName(QStringLiteral("Итоговый отчет"));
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
    connect(renderTimer_, &QTimer::timeout, this, [this] {
        timerDueMs_ = -1;
        renderFrame();
    });
    scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    scrollAnimation_->setDuration(kScrollToEndMs);
    connect(scrollAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { scroll_->verticalScrollBar()->setValue(value.toInt()); });
    connect(&state_, &PostprocessingScreenState::resultScrollToEndRequested, this, [this] {
        scrollToEndPending_ = true;
        dirty_ = true;
        schedule(0);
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
    return dirty_ || report_->pending() || (remarks_->isVisibleTo(content_) && remarks_->text()->pending());
}

void ResultView::refresh()
{
    if (!state_.showsReport()) {
        placeholder_->setMessage(state_.resultPlaceholder());
        stack_->setCurrentWidget(placeholder_);
        return;
    }
    stack_->setCurrentWidget(scroll_);
    if (state_.resultText() != renderedText_ || int(state_.reportPresentation()) != renderedPresentation_
        || state_.generating() != renderedGrowing_) {
        dirty_ = true;
        schedule(0);
    }
}

void ResultView::schedule(qint64 atMs)
{
    // At most one frame every kFrameMs: a change that comes sooner waits.
    const qint64 due = std::max(atMs, nextFrameAtMs_);
    if (timerDueMs_ >= 0 && timerDueMs_ <= due)
        return;
    timerDueMs_ = due;
    renderTimer_->start(int(std::max<qint64>(0, due - clock_.elapsed())));
}

void ResultView::takeState()
{
    if (!dirty_)
        return;
    dirty_ = false;
    if (!state_.showsReport())
        return;
    renderedText_ = state_.resultText();
    renderedPresentation_ = int(state_.reportPresentation());
    renderedGrowing_ = state_.generating();
    presented_.update(renderedText_, state_.reportPresentation());
    report_->setMarkdown(presented_.report(), renderedGrowing_);
    const std::optional<QString> &remarks = presented_.remarks();
    if (remarks)
        remarks_->setRemarks(*remarks, renderedGrowing_);
    remarks_->setVisible(remarks.has_value());
}

bool ResultView::step(qint64 budgetNs, qint64 nowMs, bool all)
{
    QElapsedTimer clock;
    clock.start();
    bool changed = false;
    if (all) {
        report_->renderAll();
        if (remarks_->isVisibleTo(content_))
            remarks_->text()->renderAll();
        return true;
    }
    if (report_->pending())
        changed |= report_->renderStep(budgetNs, nowMs);
    if (remarks_->isVisibleTo(content_) && remarks_->text()->pending()) {
        const qint64 left = budgetNs - clock.nsecsElapsed();
        if (left > 0 || !report_->pending())
            changed |= remarks_->text()->renderStep(std::max<qint64>(left, 0), nowMs);
    }
    return changed;
}

void ResultView::renderFrame()
{
    QElapsedTimer cost;
    cost.start();
    const qint64 now = clock_.elapsed();
    nextFrameAtMs_ = now + kFrameMs;
    takeState();
    const bool changed = state_.showsReport() && step(kFrameBudgetNs, now, false);
    finishFrame(changed, cost.nsecsElapsed());
    qint64 next = report_->nextStepInMs(now);
    if (remarks_->isVisibleTo(content_)) {
        const qint64 remarksNext = remarks_->text()->nextStepInMs(now);
        if (remarksNext >= 0)
            next = next < 0 ? remarksNext : std::min(next, remarksNext);
    }
    if (next >= 0)
        schedule(now + next);
}

void ResultView::renderNow()
{
    QElapsedTimer cost;
    cost.start();
    renderTimer_->stop();
    timerDueMs_ = -1;
    takeState();
    const bool changed = state_.showsReport() && step(0, clock_.elapsed(), true);
    finishFrame(changed, cost.nsecsElapsed());
}

void ResultView::finishFrame(bool changed, qint64 spentNs)
{
    if (changed) {
        content_->layout()->activate();
        ++renders_;
    }
    renderNanoseconds_ += spentNs;
    if (changed) {
        emit frameRendered();
        if (scrollToEndPending_) {
            scrollToEndPending_ = false;
            QTimer::singleShot(0, this, &ResultView::scrollToEnd);
        }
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

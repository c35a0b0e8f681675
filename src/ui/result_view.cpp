#include "ui/result_view.h"

#include "base/background_work.h"
#include "base/unicode_text.h"
#include "report/report_presentation.h"
#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/markdown_view.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/workspace_text.h"

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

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
    // One to six "#", the word and maybe a colon, with white space around
    // and between: at most 16 characters besides white space, the first of
    // them "#". A long line is told apart by its first characters.
    qsizetype marks = 0;
    for (QChar c : line) {
        if (c.isSpace())
            continue;
        if ((marks == 0 && c != u'#') || ++marks > 16)
            return false;
    }
    if (marks == 0)
        return false;
    return splitReportRemarks(line.toString()).remarks.has_value();
}

// Lays the report out to the scroll range now, before anything is painted:
// a view that grew asks its parent for room by a posted request, which asks
// the next one up in turn (the report's views, their pane, the content, the
// scroll view), so the requests are handled a few rounds over. Otherwise a
// frame could be painted with a grown view over the one below it.
void settleLayouts()
{
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round)
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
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

// The report's scroll view. Its viewport paints the document frame's
// ground itself (the frame's translucent white over the white panel is
// that white) and counts as opaque: a report that changes or scrolls is
// painted there and no further, and a scroll moves what is shown instead
// of painting it again.
class ReportScrollArea : public QScrollArea {
public:
    explicit ReportScrollArea(QWidget *parent)
        : QScrollArea(parent)
    {
        viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(viewport());
        painter.fillRect(event->rect(), theme::panelBackground());
    }
};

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
        || (answer.constData() != answer_.constData()
            && QStringView(answer).left(answer_.size()) != QStringView(answer_)))
        reset(presentation);
    answer_ = answer;
    // Where the presented text's last line begins when it is the answer's
    // unfinished last line (which only a "\r" at its very end can break),
    // else -1.
    qsizetype lastLineFrom = -1;
    if (presentation_ == ReportPresentation::table) {
        presented_ = answer_;
        searchAnswer();
        lastLineFrom = volatileFrom_;
    } else {
        lastLineFrom = convertTables();
    }

    // A heading among the lines that may still change (the unfinished last
    // line, or the conversion of the answer's last lines) is searched for
    // every time; the split it gives lasts until the next update.
    qsizetype headingBegin = headingBegin_;
    qsizetype headingNext = headingNext_;
    if (headingBegin < 0) {
        qsizetype pos = volatileFrom_;
        while (pos <= presented_.size()) {
            qsizetype end = -1;
            if (lastLineFrom >= 0 && pos >= lastLineFrom) {
                // The last line, however long, is not searched through.
                if (pos < presented_.size() && presented_.endsWith(u'\r'))
                    end = presented_.size() - 1;
            } else {
                end = lineBreakFrom(presented_, pos);
                searchedCharacters_ += (end < 0 ? presented_.size() : end) - pos;
            }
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

qsizetype PresentedReport::nextLineBreak(qsizetype pos)
{
    // The unfinished last line is searched from where the last search of
    // it ended, so that a long line that grows is not searched again.
    const qsizetype from = std::max(pos, lineBreakSearchedTo_);
    const qsizetype end = lineBreakFrom(answer_, from);
    lineBreakSearchedTo_ = end < 0 ? answer_.size() : end;
    searchedCharacters_ += lineBreakSearchedTo_ - from;
    return end;
}

void PresentedReport::searchAnswer()
{
    qsizetype pos = searchedTo_;
    while (headingBegin_ < 0) {
        const qsizetype end = nextLineBreak(pos);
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

qsizetype PresentedReport::convertTables()
{
    // The answer is converted up to the last finished line after which the
    // conversion of what came before can no longer change: a line that
    // holds no "|" (it belongs to no table), or, inside a table, a row of
    // its body or the separator that opened it; the rest then goes on with
    // that table's header and separator in front of it, so that a report
    // that is one long table is converted a part at a time too. The
    // converted lines so far enter each conversion as one line standing for
    // the last of them ("x" or an empty line), since a table's paragraphs
    // open with an empty line only after a line that is not empty.
    qsizetype pos = scannedFrom_;
    qsizetype chunkEnd = -1;
    qsizetype chunkNext = -1;
    QString chunkCarry;
    while (true) {
        const qsizetype end = nextLineBreak(pos);
        if (end < 0)
            break;
        const qsizetype next = nextLineStart(answer_, end);
        if (next < 0)
            break;
        const QString line = answer_.mid(pos, end - pos);
        bool stable = false;
        if (!tableHead_.isEmpty()) {
            stable = isMarkdownTableRow(line);
            if (!stable) {
                tableHead_.clear();
                stable = !line.contains(u'|');
            }
            previousIsRow_ = false;
        } else if (previousIsRow_ && opensMarkdownTable(previousLine_, line)) {
            tableHead_ = previousLine_ + u'\n' + line + u'\n';
            previousIsRow_ = false;
            stable = true;
        } else {
            stable = !line.contains(u'|');
            previousIsRow_ = !stable && isMarkdownTableRow(line);
            if (previousIsRow_)
                previousLine_ = line;
        }
        if (stable) {
            chunkEnd = end;
            chunkNext = next;
            chunkCarry = tableHead_;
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
        const QString source = head + convertedCarry_ + answer_.mid(convertedFrom_, chunkEnd - convertedFrom_)
                               + QStringLiteral("\nx");
        convertedCharacters_ += source.size();
        QStringList lines = markdownTablesToParagraphs(source).split(u'\n');
        if (!head.isEmpty())
            lines.removeFirst();
        lines.removeLast();
        appendConverted(lines);
        convertedFrom_ = chunkNext;
        convertedCarry_ = chunkCarry;
    }
    // The unfinished last line: whether it holds a "|" and anything but
    // white space, looked at as far as it is new.
    if (unfinishedFrom_ != pos) {
        unfinishedFrom_ = unfinishedCheckedTo_ = pos;
        unfinishedHasPipe_ = unfinishedHasText_ = false;
    }
    const QStringView added = QStringView(answer_).mid(unfinishedCheckedTo_);
    unfinishedHasPipe_ = unfinishedHasPipe_ || added.contains(u'|');
    unfinishedHasText_ =
        unfinishedHasText_ || std::any_of(added.begin(), added.end(), [](QChar c) { return !c.isSpace(); });
    unfinishedCheckedTo_ = answer_.size();
    // Such a line with text and no "|" is converted as any other line of
    // text is, "x" for one: it passes unchanged, however long it is. (A "\r"
    // at its very end may still begin a line break.)
    const bool plainLast = unfinishedHasText_ && !unfinishedHasPipe_ && !answer_.endsWith(u'\r');
    const QString head = context();
    const QString source = head + convertedCarry_
                           + (plainLast ? answer_.mid(convertedFrom_, pos - convertedFrom_) + u'x'
                                        : answer_.mid(convertedFrom_));
    convertedCharacters_ += source.size();
    QString rest = markdownTablesToParagraphs(source);
    if (!head.isEmpty()) {
        const qsizetype firstBreak = rest.indexOf(u'\n');
        rest = firstBreak < 0 ? QString() : rest.mid(firstBreak + 1);
    }
    qsizetype lastLineFrom = -1;
    presented_ = converted_;
    volatileFrom_ = convertedAny_ ? converted_.size() + 1 : 0;
    if (plainLast)
        rest.chop(1);
    if (!rest.isEmpty() || plainLast) {
        if (convertedAny_)
            presented_ += u'\n';
        presented_ += rest;
    }
    if (plainLast) {
        lastLineFrom = presented_.size();
        presented_ += trimmedRight(answer_.mid(pos));
    }
    return lastLineFrom;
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
    , icon_(new IconView(Icon::checkCircle, 20, theme::onPrimaryContainer(), this))
    , title_(new QLabel(QStringLiteral("Замечания по обработке"), this))
    , text_(new MarkdownView(MarkdownView::Look::remarks, this))
{
    setObjectName(QStringLiteral("reportRemarksBlock"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(ResultView::kRemarksMargin, 14, ResultView::kRemarksMargin, 14);
    layout->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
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
            icon_->setIcon(actionable ? Icon::warning : Icon::checkCircle, foreground);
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

void ReportRemarksBlock::setWrapWidth(int width)
{
    text_->setWrapWidth(width > 0 ? std::max(1, width - 2 * ResultView::kRemarksMargin) : 0);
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

// One presentation of the report: its split and its views, and the answer
// it was last given.
struct ResultView::Pane {
    ReportPresentation presentation;
    QWidget *box;
    MarkdownView *report;
    ReportRemarksBlock *remarks;
    PresentedReport presented;
    QString text;   // the part of the answer taken
    QString answer; // the answer it was taken from
    bool growing = false;
    bool started = false;
    quint64 preparing = 0; // the preparation on the pool it waits for, or 0

    Pane(ReportPresentation presentation, QWidget *parent)
        : presentation(presentation)
        , box(new QWidget(parent))
        , report(new MarkdownView(MarkdownView::Look::report, box))
        , remarks(new ReportRemarksBlock(box))
    {
        box->setAutoFillBackground(false);
        auto *layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(18);
        layout->addWidget(report);
        layout->addWidget(remarks);
        remarks->hide();
        report->setObjectName(QStringLiteral("reportText"));
        report->body()->setAccessibleName(QStringLiteral("Итоговый отчет"));
        report->tail()->setAccessibleName(QStringLiteral("Итоговый отчет"));
    }

    bool pending() const
    {
        return report->pending() || (remarks->isVisibleTo(box) && remarks->text()->pending());
    }
    qint64 takePaintNanoseconds() const
    {
        return report->takePaintNanoseconds() + remarks->text()->takePaintNanoseconds();
    }
    // Lets go of what the pane shows (a report that is no longer current).
    void clear()
    {
        preparing = 0;
        presented = PresentedReport();
        text.clear();
        answer.clear();
        growing = false;
        started = false;
        report->showMarkdown(QString());
        remarks->setRemarks(QString());
        remarks->text()->renderAll();
        remarks->hide();
    }
    QList<MarkdownDocumentView *> documents() const
    {
        return {report->body(), report->tail(), remarks->text()->body(), remarks->text()->tail()};
    }
};

ResultView::ResultView(PostprocessingScreenState &state, QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , stack_(new QStackedLayout(this))
    , placeholder_(new EmptyState(Icon::sparkle, state.resultPlaceholder(), this))
    , scroll_(new ReportScrollArea(this))
    , content_(new QWidget)
    , renderTimer_(new QTimer(this))
    , scrollAnimation_(new QVariantAnimation(this))
{
    placeholder_->setObjectName(QStringLiteral("resultPlaceholder"));
    auto *layout = new QVBoxLayout(content_);
    layout->setContentsMargins(kSideMargin, 14, kSideMargin, kSideMargin);
    layout->setSpacing(0);
    for (ReportPresentation presentation : {ReportPresentation::text, ReportPresentation::table}) {
        auto &pane = panes_[int(presentation)];
        pane = std::make_unique<Pane>(presentation, content_);
        layout->addWidget(pane->box);
        pane->box->setVisible(presentation == shownPresentation_);
        for (MarkdownDocumentView *document : pane->documents())
            document->installEventFilter(this);
    }
    layout->addStretch(1);
    content_->setAutoFillBackground(false);
    for (QWidget *widget : {static_cast<QWidget *>(scroll_), content_}) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, Qt::transparent);
        palette.setColor(QPalette::Base, Qt::transparent);
        widget->setPalette(palette);
    }
    scroll_->setWidget(content_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Tab stops here, and the keys scroll the report (the document frame
    // rings it then).
    scroll_->setObjectName(QStringLiteral("reportScroll"));
    scroll_->setAccessibleName(QStringLiteral("Отчет"));
    scroll_->setFocusPolicy(Qt::StrongFocus);
    scroll_->verticalScrollBar()->setSingleStep(40);
    scroll_->horizontalScrollBar()->setSingleStep(40);
    // Where the two scroll bars meet: the ground, nothing drawn.
    auto *corner = new QWidget(scroll_);
    corner->setAutoFillBackground(false);
    scroll_->setCornerWidget(corner);
    scroll_->installEventFilter(this);
    scroll_->viewport()->installEventFilter(this);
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
    QScrollBar *bar = scroll_->verticalScrollBar();
    // Whatever the operator does to the scroll bar (drag, wheel, keys, a
    // click on its track) decides whether the view keeps to the end: it
    // does while they leave it at the end.
    connect(bar, &QAbstractSlider::actionTriggered, this, [this, bar] {
        followsEnd_ = bar->sliderPosition() >= bar->maximum();
        if (!followsEnd_)
            scrollAnimation_->stop();
    });
    connect(bar, &QAbstractSlider::rangeChanged, this, [this] {
        if (followsEnd_)
            followEnd();
    });
    connect(&state_, &PostprocessingScreenState::resultScrollToEndRequested, this, [this] {
        if (followsEnd_)
            schedule(0);
    });
    clock_.start();
    refresh();
}

ResultView::~ResultView() = default;

ResultView::Pane &ResultView::shownPane() const
{
    return *panes_[int(shownPresentation_)];
}

ResultView::Pane &ResultView::otherPane() const
{
    return *panes_[shownPresentation_ == ReportPresentation::text ? int(ReportPresentation::table)
                                                                  : int(ReportPresentation::text)];
}

MarkdownView *ResultView::reportView() const
{
    return shownPane().report;
}

ReportRemarksBlock *ResultView::remarksBlock() const
{
    return shownPane().remarks;
}

MarkdownView *ResultView::reportView(ReportPresentation presentation) const
{
    return panes_[int(presentation)]->report;
}

bool ResultView::showsReport() const
{
    return stack_->currentWidget() == scroll_;
}

// Whether the pane holds the whole answer as it is now. The answer it took
// from is kept, so an answer that has not changed since is not compared
// again.
bool ResultView::holdsState(const Pane &pane) const
{
    const QString &text = state_.resultText();
    if (!pane.started || pane.text.size() != text.size())
        return false;
    return pane.answer.constData() == text.constData() || pane.text == text;
}

bool ResultView::renderPending() const
{
    const Pane &pane = shownPane();
    return (state_.showsReport() && (!holdsState(pane) || pane.growing != state_.generating()))
           || pane.pending();
}

bool ResultView::backgroundPending() const
{
    const Pane &pane = otherPane();
    return (state_.showsReport() && !holdsState(pane)) || pane.pending();
}

bool ResultView::endShown() const
{
    if (!state_.showsReport())
        return true;
    const Pane &pane = shownPane();
    if (!holdsState(pane) || pane.growing != state_.generating() || !pane.report->endShown())
        return false;
    return !pane.remarks->isVisibleTo(pane.box) || pane.remarks->text()->endShown();
}

void ResultView::refresh()
{
    if (!state_.showsReport()) {
        placeholder_->setMessage(state_.resultPlaceholder());
        stack_->setCurrentWidget(placeholder_);
        return;
    }
    stack_->setCurrentWidget(scroll_);
    // A new request: the view keeps to the end of the report again, and the
    // last report is let go of at once (laid out again for a new width, it
    // would cost as much as it is long).
    if (state_.generating() && !wasGenerating_) {
        followsEnd_ = true;
        for (const auto &pane : panes_)
            pane->clear();
    }
    wasGenerating_ = state_.generating();
    if (state_.reportPresentation() != shownPresentation_)
        showPane(state_.reportPresentation());
    if (renderPending() || backgroundPending())
        schedule(0);
}

void ResultView::showPane(ReportPresentation presentation)
{
    shownPresentation_ = presentation;
    Pane &shown = shownPane();
    applyWrapWidth(shown);
    // A presentation that has drawn nothing of the answer yet (being
    // prepared, or not taken yet) comes into sight with the first frame
    // that draws it: until then the one in sight stays, not an empty area.
    const bool drawn = !shown.report->body()->isEmpty() || shown.report->tail()->isVisibleTo(shown.report);
    if (holdsState(shown) && drawn)
        bringShownPaneIntoSight();
}

void ResultView::bringShownPaneIntoSight()
{
    Pane &shown = shownPane();
    if (!shown.box->isHidden())
        return;
    // Where the operator was, as a share of the report, when the view does
    // not keep to its end.
    QScrollBar *bar = scroll_->verticalScrollBar();
    const double share = bar->maximum() > 0 ? double(bar->value()) / bar->maximum() : 0;
    otherPane().box->hide();
    fitRemarks();
    shown.box->show();
    content_->layout()->activate();
    // The other presentation is shown at once where the operator was: at
    // its end, without scrolling there through it.
    settleLayouts();
    scrollAnimation_->stop();
    bar->setValue(followsEnd_ ? bar->maximum() : int(std::lround(share * bar->maximum())));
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

bool ResultView::takeState(Pane &pane, bool all)
{
    if (!state_.showsReport())
        return false;
    const QString &text = state_.resultText();
    if (holdsState(pane) && pane.growing == state_.generating())
        return false;
    // The pool prepares it: the end of that takes it on.
    if (pane.preparing != 0 && !all)
        return false;
    pane.preparing = 0;
    const bool sameAnswer = pane.answer.constData() == text.constData() && pane.answer.size() == text.size();
    const bool extends = pane.started && (sameAnswer || text.startsWith(pane.text));
    const qsizetype from = extends ? pane.text.size() : 0;
    // Much new text at once (a long piece, a switch of presentation, the
    // other presentation) is split and presented on the pool: done here,
    // it would take a frame's time many times over.
    if (!all && text.size() - from > kTakeChars) {
        prepare(pane, text, extends ? pane.presented : PresentedReport());
        return false;
    }
    pane.started = true;
    pane.answer = text;
    pane.text = text;
    pane.growing = state_.generating();
    pane.presented.update(pane.text, pane.presentation);
    showPresented(pane);
    return true;
}

void ResultView::showPresented(Pane &pane)
{
    pane.report->setMarkdown(pane.presented.report(), pane.growing);
    const std::optional<QString> &remarks = pane.presented.remarks();
    if (remarks)
        pane.remarks->setRemarks(*remarks, pane.growing);
    pane.remarks->setVisible(remarks.has_value());
}

void ResultView::prepare(Pane &pane, const QString &answer, PresentedReport presented)
{
    pane.preparing = ++preparations_;
    prepareOnPool(pane.presentation, pane.preparing, answer, std::move(presented));
}

QCoro::Task<> ResultView::prepareOnPool(ReportPresentation presentation, quint64 preparation, QString answer,
                                        PresentedReport presented)
{
    QPointer<ResultView> self(this);
    std::optional<PresentedReport> prepared;
    try {
        auto preparing = runInBackground([answer, presented = std::move(presented), presentation]() mutable {
            presented.update(answer, presentation);
            return presented;
        });
        prepared = co_await preparing;
    } catch (...) {
        // Nothing to show: the pane takes the answer itself.
    }
    if (self)
        self->adopt(presentation, preparation, answer, std::move(prepared));
}

void ResultView::adopt(ReportPresentation presentation, quint64 preparation, const QString &answer,
                       std::optional<PresentedReport> presented)
{
    Pane &pane = *panes_[int(presentation)];
    // A pane cleared, or taken all at once, meanwhile waits for no more.
    if (pane.preparing != preparation)
        return;
    pane.preparing = 0;
    if (presented) {
        pane.started = true;
        pane.answer = answer;
        pane.text = answer;
        // Text that came since is taken by the next frame.
        pane.growing = state_.generating() || answer.size() != state_.resultText().size();
        pane.presented = std::move(*presented);
        showPresented(pane);
    } else {
        // The preparation failed: the pane takes the answer at once.
        pane.started = false;
        takeState(pane, true);
    }
    schedule(0);
}

bool ResultView::step(Pane &pane, qint64 budgetNs, qint64 nowMs, bool all)
{
    QElapsedTimer clock;
    clock.start();
    MarkdownView *remarks = pane.remarks->text();
    const bool withRemarks = pane.remarks->isVisibleTo(pane.box);
    if (all) {
        pane.report->renderAll();
        if (withRemarks)
            remarks->renderAll();
        return true;
    }
    bool changed = false;
    // While the report shows its end ahead of the text above it, the
    // remarks below that end come first.
    const bool remarksFirst = pane.report->showsEndAhead();
    if (withRemarks && remarksFirst && remarks->pending())
        changed |= remarks->renderStep(budgetNs, nowMs);
    if (pane.report->pending())
        changed |= pane.report->renderStep(std::max<qint64>(budgetNs - clock.nsecsElapsed(), 0), nowMs);
    if (withRemarks && !remarksFirst && remarks->pending()) {
        const qint64 left = budgetNs - clock.nsecsElapsed();
        if (left > 0 || !pane.report->pending())
            changed |= remarks->renderStep(std::max<qint64>(left, 0), nowMs);
    }
    return changed;
}

void ResultView::renderFrame()
{
    QElapsedTimer cost;
    cost.start();
    const qint64 now = clock_.elapsed();
    // While the report streams, a frame every kFrameMs leaves the rest of
    // the time to the stream; a complete report (rendered anew for another
    // presentation or width) goes on as soon as the events in between are
    // handled.
    nextFrameAtMs_ = now + (state_.generating() ? kFrameMs : 0);
    if (!state_.showsReport())
        return;
    Pane &pane = shownPane();
    // The room this frame leaves for rendering: the frame's budget less
    // what the last one's layout and painting took.
    const qint64 overhead = layoutNs_ + pane.takePaintNanoseconds();
    const qint64 budget = std::max<qint64>(0, kFrameBudgetNs - overhead);
    bool changed = takeState(pane);
    // A pane behind the answer (waiting for the pool) is rendered once it
    // holds all of it: the view then goes to the answer's end at once, not
    // through each part on its way.
    endAheadInFrame_ = pane.report->showsEndAhead();
    if (pane.text.size() == state_.resultText().size())
        changed |= step(pane, budget, now, false);
    finishFrame(changed, cost.nsecsElapsed());
    endAheadInFrame_ = false;

    // A pane waiting for the pool goes on when that ends, not before.
    if (pane.preparing != 0)
        return;
    qint64 next = pane.report->nextStepInMs(now);
    if (pane.remarks->isVisibleTo(pane.box)) {
        const qint64 remarksNext = pane.remarks->text()->nextStepInMs(now);
        if (remarksNext >= 0)
            next = next < 0 ? remarksNext : std::min(next, remarksNext);
    }
    // The other presentation, once the report is complete and shown.
    if (next < 0 && !state_.generating()) {
        Pane &other = otherPane();
        const qint64 left = std::min(kBackgroundBudgetNs, budget - cost.nsecsElapsed());
        if (left > 0) {
            applyWrapWidth(other);
            takeState(other);
            if (other.pending() && other.text.size() == state_.resultText().size())
                step(other, left, now, false);
        }
        if (backgroundPending() && other.preparing == 0)
            next = kFrameMs;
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
    Pane &pane = shownPane();
    takeState(pane, true);
    const bool changed = state_.showsReport() && step(pane, 0, clock_.elapsed(), true);
    finishFrame(changed, cost.nsecsElapsed());
    if (backgroundPending())
        schedule(0);
}

void ResultView::finishFrame(bool changed, qint64 spentNs)
{
    if (changed) {
        QElapsedTimer layout;
        layout.start();
        bringShownPaneIntoSight();
        fitRemarks();
        content_->layout()->activate();
        settleLayouts();
        layoutNs_ = layout.nsecsElapsed();
        ++renders_;
    } else {
        layoutNs_ = 0;
    }
    renderNanoseconds_ += spentNs;
    if (changed) {
        emit frameRendered();
        if (followsEnd_)
            followEnd();
    }
}

void ResultView::followEnd()
{
    QScrollBar *bar = scroll_->verticalScrollBar();
    // Not while the operator holds the scroll bar's handle.
    if (bar->isSliderDown())
        return;
    // While the text above the shown end is still being rendered (or was
    // until this frame), the end stays in place as it grows above: no
    // scrolling through it.
    if (endAheadInFrame_ || shownPane().report->showsEndAhead()) {
        scrollAnimation_->stop();
        bar->setValue(bar->maximum());
        return;
    }
    if (!isVisible() || bar->value() > bar->maximum()) {
        scrollAnimation_->stop();
        bar->setValue(bar->maximum());
        return;
    }
    if (bar->value() == bar->maximum()) {
        scrollAnimation_->stop();
        return;
    }
    if (scrollAnimation_->state() == QAbstractAnimation::Running
        && scrollAnimation_->endValue().toInt() == bar->maximum())
        return;
    scrollAnimation_->stop();
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(bar->maximum());
    scrollAnimation_->start();
}

void ResultView::updateWrapWidths()
{
    // Text wraps at the width of the scroll view; what cannot wrap (a wide
    // table, a long line of code) makes the report wider than the view,
    // which then scrolls sideways. The pane not shown takes the width when
    // it is rendered or shown: each change lays a document out anew.
    // The vertical scroll bar's room is kept whether it is shown or not:
    // a report that becomes short or long (the other presentation shown
    // while it is still being prepared) does not change the width, which
    // would lay both presentations out anew.
    QScrollBar *bar = scroll_->verticalScrollBar();
    const int width =
        scroll_->viewport()->width() - (bar->isVisibleTo(scroll_) ? 0 : bar->sizeHint().width());
    wrapWidth_ = std::max(width - 2 * kSideMargin, 1);
    applyWrapWidth(shownPane());
    fitRemarks();
    // The other presentation, laid out for another width, is prepared anew
    // in the background: laid out again when shown, it would hold the view
    // up as long as it is long.
    Pane &other = otherPane();
    if (!other.box->isHidden()) {
        // Still in sight while the shown one is being prepared.
        applyWrapWidth(other);
    } else if (other.started && other.report->body()->wrapWidth() != wrapWidth_) {
        other.clear();
        if (backgroundPending())
            schedule(0);
    }
}

void ResultView::fitRemarks()
{
    // The remarks block keeps to the view's width beside a wider report,
    // unless its own content is wider.
    ReportRemarksBlock *remarks = shownPane().remarks;
    if (wrapWidth_ > 0)
        remarks->setMaximumWidth(std::max(wrapWidth_, remarks->minimumSizeHint().width()));
}

void ResultView::applyWrapWidth(Pane &pane)
{
    if (wrapWidth_ <= 0)
        return;
    pane.report->setWrapWidth(wrapWidth_);
    pane.remarks->setWrapWidth(wrapWidth_);
}

bool ResultView::scrollByKey(const QKeyEvent *key)
{
    // With Shift the keys extend the selection in the text instead.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier && modifiers != Qt::ControlModifier)
        return false;
    QScrollBar *vertical = scroll_->verticalScrollBar();
    QScrollBar *horizontal = scroll_->horizontalScrollBar();
    switch (key->key()) {
    case Qt::Key_Home:
        vertical->triggerAction(QAbstractSlider::SliderToMinimum);
        if (modifiers == Qt::ControlModifier)
            horizontal->triggerAction(QAbstractSlider::SliderToMinimum);
        return true;
    case Qt::Key_End:
        vertical->triggerAction(QAbstractSlider::SliderToMaximum);
        return true;
    case Qt::Key_PageUp:
        vertical->triggerAction(QAbstractSlider::SliderPageStepSub);
        return true;
    case Qt::Key_PageDown:
        vertical->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return true;
    case Qt::Key_Up:
        vertical->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return true;
    case Qt::Key_Down:
        vertical->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return true;
    case Qt::Key_Left:
        horizontal->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return true;
    case Qt::Key_Right:
        horizontal->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return true;
    default:
        return false;
    }
}

void ResultView::revealCursor(MarkdownDocumentView *view)
{
    if (!view->hasFocus() || !view->isVisible())
        return;
    const QRect cursor = view->cursorRect();
    const QPoint at = view->viewport()->mapTo(content_, cursor.center());
    scroll_->ensureVisible(at.x(), at.y(), 20, cursor.height());
}

bool ResultView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (scrollByKey(key))
            return true;
        // A selection made with the keys keeps its end in sight, once the
        // text has moved its cursor.
        static const QList<int> moves = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up,     Qt::Key_Down,
                                         Qt::Key_Home, Qt::Key_End,   Qt::Key_PageUp, Qt::Key_PageDown};
        auto *view = qobject_cast<MarkdownDocumentView *>(watched);
        if (view && (key->modifiers() & Qt::ShiftModifier) && moves.contains(key->key())) {
            QPointer<MarkdownDocumentView> guarded(view);
            QTimer::singleShot(0, this, [this, guarded] {
                if (guarded)
                    revealCursor(guarded);
            });
        }
    }
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize)
        updateWrapWidths();
    return QWidget::eventFilter(watched, event);
}

} // namespace nuv

#pragma once

// The report side of the document area: the streamed report rendered as
// Markdown with its remarks in a block of their own below it, in one
// vertical scroll view, or a placeholder when there is nothing to show.
//
// A state update only marks the view stale; the rendering runs at most once
// per frame (and, after an expensive one, after a pause twice its cost), so a
// fast stream never stalls the event loop with work that the next piece
// replaces anyway.

#include <QElapsedTimer>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVariantAnimation;

namespace nuv {

class EmptyState;
class MarkdownView;
class PostprocessingScreenState;

// The remarks split off the report: amber with a warning mark when they
// call for attention, beige with a check mark otherwise.
class ReportRemarksBlock : public QFrame {
    Q_OBJECT

public:
    explicit ReportRemarksBlock(QWidget *parent = nullptr);
    void setRemarks(const QString &remarks);
    bool actionable() const { return actionable_; }
    MarkdownView *text() const { return text_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *icon_;
    QLabel *title_;
    MarkdownView *text_;
    bool actionable_ = false;
    bool styled_ = false;
};

class ResultView : public QWidget {
    Q_OBJECT

public:
    explicit ResultView(PostprocessingScreenState &state, QWidget *parent = nullptr);

    // Follows the state; the report is rendered at the next frame.
    void refresh();
    // Renders a pending change now.
    void renderNow();
    bool renderPending() const;

    MarkdownView *reportView() const { return report_; }
    ReportRemarksBlock *remarksBlock() const { return remarks_; }
    EmptyState *placeholder() const { return placeholder_; }
    QScrollArea *scrollArea() const { return scroll_; }
    bool showsReport() const;
    // Renderings done, and the time they took in all (for the benchmark).
    int renders() const { return renders_; }
    qint64 renderNanoseconds() const { return renderNanoseconds_; }

    static constexpr int kFrameMs = 16;
    static constexpr int kScrollToEndMs = 120;

private:
    void scheduleRender();
    void scrollToEnd();

    PostprocessingScreenState &state_;
    QStackedLayout *stack_;
    EmptyState *placeholder_;
    QScrollArea *scroll_;
    QWidget *content_;
    MarkdownView *report_;
    ReportRemarksBlock *remarks_;
    QTimer *renderTimer_;
    QVariantAnimation *scrollAnimation_;
    QElapsedTimer clock_;
    qint64 nextRenderAt_ = 0;
    bool dirty_ = false;
    bool scrollToEndPending_ = false;
    QString renderedText_;
    int renderedPresentation_ = -1;
    int renders_ = 0;
    qint64 renderNanoseconds_ = 0;
};

} // namespace nuv

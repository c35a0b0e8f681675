#pragma once

// Markdown of the model on screen: md4c turns GitHub-flavoured Markdown into
// HTML with raw HTML escaped (only "<br>" is kept as a line break), links are
// shown as plain underlined text, images as their alternative text, and the
// document never loads a resource. MarkdownView shows such text and follows a
// growing text by appending the blocks that can no longer change, so a
// streamed report costs about one rendering of the whole text.

#include <QTextBrowser>

namespace nuv {

// Safe HTML of a Markdown text (no <html>/<body> around it).
QString markdownToHtml(const QString &markdown);

// Where a growing Markdown text can be cut so that everything before the cut
// renders the same whatever follows: just after a blank line that is outside
// a fenced code block and followed by a line that does not start with
// white space. Scans from `from` (a cut found before, or 0) with the fence
// state at that point; returns the last such cut at or after `from` (or
// `from` when there is none) and updates the fence state to the cut.
struct MarkdownCutState {
    QChar fenceChar; // '`' or '~' inside a fenced block, else null
    qsizetype fenceLength = 0;
};
qsizetype stableMarkdownCut(const QString &markdown, qsizetype from, MarkdownCutState &state);

// A read-only, selectable Markdown text as tall as its content (it scrolls
// with the view that holds it) and with no context menu of its own.
class MarkdownView : public QTextBrowser {
    Q_OBJECT

public:
    enum class Look { report, remarks };

    explicit MarkdownView(Look look = Look::report, QWidget *parent = nullptr);

    // Shows the text; when it extends the text shown before, only the new
    // blocks and the unfinished last one are rendered.
    void showMarkdown(const QString &markdown);
    const QString &markdown() const { return markdown_; }
    // Renderings done from scratch (for tests and the benchmark).
    int fullRenders() const { return fullRenders_; }
    void setTextColor(const QColor &color);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    QVariant loadResource(int type, const QUrl &name) override;

private:
    void renderAll();
    void appendHtml(const QString &html);
    void updateHeight();
    QString styleSheet() const;

    Look look_;
    QColor textColor_;
    QString markdown_;
    qsizetype stableLength_ = 0; // rendered for good: markdown_.left(stableLength_)
    MarkdownCutState cutState_;
    int tailStart_ = 0; // document position where the unfinished block begins
    int fullRenders_ = 0;
    int height_ = 0;
};

} // namespace nuv

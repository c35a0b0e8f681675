#pragma once

// The central panel of the workspace: the document toolbar (mode switcher,
// presentation switcher or add-file button, search box, copy and save), the
// document frame that shows the transcript preview or the result view,
// takes dropped files and opens the document's menu on a secondary click,
// and one status banner under it.

#include <QAbstractButton>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <optional>

class QBoxLayout;
class QHBoxLayout;
class QLineEdit;
class QStackedLayout;
class QVBoxLayout;

namespace nuv {

class InlineStatus;
class PostprocessingScreenState;
class ResultView;
class Spinner;
class TinyIconButton;
class TranscriptPreview;

// One segment of the mode switcher or one tab of the presentation switcher.
class SegmentButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Style { segment, tab };
    SegmentButton(Style style, const QString &label, QWidget *parent = nullptr);

    void setSelected(bool selected);
    bool selected() const { return selected_; }
    void setGlyph(std::optional<char16_t> glyph);
    // What follows the label: nothing, a spinner, a green check or an amber
    // warning mark.
    enum class Trailing { none, spinner, check, warning };
    void setTrailing(Trailing trailing);
    Trailing trailing() const { return trailing_; }
    void setLabel(const QString &label);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    Style style_;
    bool selected_ = false;
    std::optional<char16_t> glyph_;
    Trailing trailing_ = Trailing::none;
    Spinner *spinner_;
};

// The transcript search field with its counter and arrows.
class SearchBox : public QWidget {
    Q_OBJECT

public:
    explicit SearchBox(PostprocessingScreenState &state, QWidget *parent = nullptr);
    void refresh();
    QLineEdit *field() const { return field_; }
    TinyIconButton *previousButton() const { return previous_; }
    TinyIconButton *nextButton() const { return next_; }
    QString counterText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    PostprocessingScreenState &state_;
    QLineEdit *field_;
    class CounterLabel;
    CounterLabel *counter_;
    TinyIconButton *previous_;
    TinyIconButton *next_;
};

// The frame around the shown document: drop target and context menu; it
// rings the report while the keyboard is on it.
class DocumentFrame : public QWidget {
    Q_OBJECT

public:
    DocumentFrame(PostprocessingScreenState &state, TranscriptPreview *preview, ResultView *result,
                  QWidget *parent = nullptr);
    void refresh();
    // The document menu opened last, while it is open.
    QMenu *openMenu() const { return menu_; }
    // Opens the document menu at a global position.
    void showDocumentMenu(const QPoint &globalPosition);

protected:
    void paintEvent(QPaintEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The margin around the document, where the frame draws its outline
    // (and the ring while the report has the keyboard).
    static constexpr int kRingRoom = 8;

    PostprocessingScreenState &state_;
    QStackedLayout *stack_;
    TranscriptPreview *preview_;
    ResultView *result_;
    QPointer<QMenu> menu_;
    bool paintedHovering_ = false;
    QPixmap ground_;
    bool groundHovering_ = false;
};

class DocumentArea : public QWidget {
    Q_OBJECT

public:
    explicit DocumentArea(PostprocessingScreenState &state, QWidget *parent = nullptr);

    // Follows the state (after every state update).
    void refresh();

    // The toolbar is one row from this width on, two below it.
    static constexpr int kOneRowToolbarWidth = 720;
    static constexpr int kSearchWidth = 255;
    bool toolbarInOneRow() const { return oneRow_; }

    SegmentButton *transcriptSegment() const { return transcriptSegment_; }
    SegmentButton *resultSegment() const { return resultSegment_; }
    SegmentButton *textTab() const { return textTab_; }
    SegmentButton *tableTab() const { return tableTab_; }
    QAbstractButton *addFileButton() const { return addFile_; }
    SearchBox *searchBox() const { return search_; }
    TinyIconButton *copyButton() const { return copy_; }
    TinyIconButton *saveButton() const { return save_; }
    DocumentFrame *frame() const { return frame_; }
    TranscriptPreview *preview() const { return preview_; }
    ResultView *resultView() const { return result_; }
    InlineStatus *banner() const { return banner_; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrangeToolbar();

    PostprocessingScreenState &state_;
    QWidget *toolbar_;
    QVBoxLayout *toolbarRows_;
    QWidget *modeTrack_;
    SegmentButton *transcriptSegment_;
    SegmentButton *resultSegment_;
    QWidget *presentation_;
    SegmentButton *textTab_;
    SegmentButton *tableTab_;
    QAbstractButton *addFile_;
    SearchBox *search_;
    TinyIconButton *copy_;
    TinyIconButton *save_;
    TranscriptPreview *preview_;
    ResultView *result_;
    DocumentFrame *frame_;
    InlineStatus *banner_;
    bool oneRow_ = true;
    int arrangedFor_ = -1;
};

} // namespace nuv

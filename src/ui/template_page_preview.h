#pragma once

// The page preview of the template markup editor: the document's blocks on a
// white sheet in a grey panel, each block on the tint of the area it lies
// in, with the area's start, end and insertion bars and their reset
// buttons. A tap on a block marks it (TemplateEditorState::clickLine).
//
// The keyboard walks the blocks as well: the view takes Tab focus, the
// arrows, Page Up/Down, Home and End move its current block (outlined while
// the view has the focus), and Space or Enter marks it as a tap does; Tab
// goes on to the reset buttons of the bars in sight, top to bottom, which
// press on Space, Return and Enter. The view marks a block only while it
// has the focus itself, never on a key that a child passed on.
// Assistive technology reads the blocks as a list (AccessibleRows), the
// current block focused, with a press action on the blocks that can be
// marked, and the reset buttons after them.
//
// The list is virtualised: a model with one light row per block and a view
// that paints only the rows in sight. Rows start with an estimated height
// and are measured when they come near the viewport; the row at the top of
// the view stays where it is while rows above it get their exact heights.
// Offsets are kept in RowOffsets (a Fenwick tree), so a document of
// thousands of blocks opens and scrolls as fast as a short one.

#include "ui/item_view_accessible.h"
#include "ui/row_offsets.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QColor>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <unordered_map>
#include <vector>

namespace nuv {

class TemplateEditorState;
class TinyIconButton;
enum class TemplateArea;

// The colour of an area's bars, banners and dots, and its light tint.
QColor templateAreaColor(TemplateArea area);
QColor templateAreaTint(TemplateArea area);

class TemplatePageModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit TemplatePageModel(const TemplateEditorState &editor, QObject *parent = nullptr);
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // Display: the block's text; accessible text: "Строка N: ..." with the
    // kind of block and the area it lies in.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    const TemplateEditorState &editor_;
};

class TemplatePageView : public QAbstractItemView, public AccessibleRows {
    Q_OBJECT

public:
    // Fixed measures of the page, in logical pixels.
    static constexpr int kBarHeight = 30;
    static constexpr int kSideInset = 44;
    static constexpr int kParagraphInset = 6;
    static constexpr int kTableInset = 10;
    static constexpr int kEmptyLineHeight = 15;
    static constexpr int kPageMargin = 28;
    static constexpr int kFadeMs = 200;

    explicit TemplatePageView(TemplateEditorState &editor, QWidget *parent = nullptr);
    ~TemplatePageView() override;

    // The editor changed: markers, tints (fading) and the heights they take.
    void refresh();

    // The block's box (its tinted region, without its bars) in viewport
    // coordinates; invalid for none.
    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    // The block whose box is under the point; none over a bar or a margin.
    QModelIndex indexAt(const QPoint &point) const override;

    qint64 contentHeight() const;
    qint64 rowTop(int row) const;
    int rowHeight(int row) const;
    bool isMeasured(int row) const;
    int measuredCount() const { return measuredCount_; }
    // The reset buttons of the bars now in sight, top to bottom.
    QList<TinyIconButton *> resetButtons() const;
    // The background of a block at this moment (a fade in progress shows
    // between its two colours).
    QColor backgroundOf(int row) const;
    bool fading() const { return !fades_.empty(); }
    // Whether the rows have been painted once.
    bool painted() const { return painted_; }

    // A block can be marked on this step (a tap, Space or Enter marks it).
    bool rowPressable(int row) const override;
    void pressRow(int row) override;
    // The reset buttons in sight, read after the blocks.
    QList<QWidget *> rowControls() const override;

signals:
    // The first rows were painted (for the time to the first screen).
    void firstPainted();

public slots:
    void reset() override;

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &) const override { return false; }
    void setSelection(const QRect &, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection &) const override { return {}; }
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    struct Row {
        int content = 0;  // measured or estimated height of the block's own content
        quint8 above = 0; // bars above
        quint8 below = 0; // bars below
        qint8 tint = -1;  // -1 none, else the TemplateArea
        bool measured = false;
    };
    struct Fade {
        QColor from;
        qint64 start = 0;
    };

    // The current block while the keyboard is in use in the view, else -1.
    int keyboardRow() const;
    int inset(int row) const;
    int totalHeight(const Row &row, int index) const;
    int contentWidth() const;
    int measureContent(int row, int width) const;
    int estimateContent(int row, int width, const QFontMetrics &body, const QFontMetrics &cell) const;
    void rebuildOffsets();
    void setRowHeight(int row, int height);
    int rowAtOffset(qint64 y) const;
    void estimateAll();
    // Measures the rows in and near the viewport, keeping the top row steady.
    void measureAround();
    void updateScrollRange();
    // Calls visit(row, top) for each laid-out row in sight, top to bottom;
    // top in viewport coordinates.
    template <typename Visit> void forEachVisibleRow(Visit visit) const;
    void placeResetButtons();
    QColor tintColor(qint8 tint) const;
    void paintRow(QPainter &painter, int row, int top) const;
    void paintContent(QPainter &painter, int row, const QRect &box) const;
    void paintTable(QPainter &painter, int row, const QRect &box) const;
    int tableHeight(int row, int width) const;

    TemplateEditorState &editor_;
    TemplatePageModel model_;
    std::vector<Row> rows_;
    RowOffsets offsets_; // of the rows below the page margin, once laid out
    int measuredCount_ = 0;
    int layoutWidth_ = -1;
    bool adjusting_ = false;
    int hovered_ = -1;
    int pressed_ = -1;
    std::unordered_map<int, Fade> fades_;
    QElapsedTimer clock_;
    QTimer fadeTimer_;
    std::vector<QPointer<TinyIconButton>> buttons_;
    bool painted_ = false;
};

// The grey panel with the centred white sheet (at most 760 wide, thinly
// outlined, lightly shadowed) that holds the view.
class TemplatePagePreview : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSheetMaxWidth = 760;

    explicit TemplatePagePreview(TemplateEditorState &editor, QWidget *parent = nullptr);
    TemplatePageView *view() const { return view_; }
    void refresh() { view_->refresh(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QRect sheetRect() const;
    TemplatePageView *view_;
};

} // namespace nuv

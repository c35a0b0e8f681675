#pragma once

// Assistive technology reads Qt's own item views (lists, tables, trees)
// through Qt's interfaces for them; a view of our own that lays out and
// paints its rows itself (the transcript list, the template page) would be
// one unnamed pane without rows. A view that derives from AccessibleRows is
// shown instead as a list whose items are its rows: each named by the
// model's accessible text (else its display text), placed where the view
// draws it, focused when it is the view's current row, and with a press
// action where the view says a row reacts to one. Controls the view puts
// over its rows (the reset buttons of the template page's bars) follow the
// rows as children of their own.

#include <QAccessible>
#include <QList>

class QAbstractItemView;
class QWidget;

namespace nuv {

class AccessibleRows {
public:
    virtual ~AccessibleRows() = default;

    // Whether a press (a tap, Space, Enter) does something on the row, and
    // the press itself.
    virtual bool rowPressable(int row) const = 0;
    virtual void pressRow(int row) = 0;

    // The controls shown over the rows, in reading order. They are child
    // widgets of the view itself (not of its viewport), so that their
    // accessible parent is the list they are read in.
    virtual QList<QWidget *> rowControls() const { return {}; }
};

// Lets QAccessible build the list interface for views that derive from
// AccessibleRows; the views call it before they are first queried.
void installRowViewAccessibility();

// Tells assistive technology that the current row of the view has changed
// (only while the view has the keyboard focus, as Qt's views do).
void notifyCurrentRow(QAbstractItemView *view, int row);

} // namespace nuv

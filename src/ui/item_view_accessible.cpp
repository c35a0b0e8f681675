#include "ui/item_view_accessible.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace nuv {

namespace {

AccessibleRows *rowsOf(QAbstractItemView *view)
{
    return dynamic_cast<AccessibleRows *>(view);
}

// One row of the view: a list item with no object of its own.
class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowAccessible(QAbstractItemView *view, const QModelIndex &index)
        : view_(view)
        , index_(index)
    {
    }

    int row() const { return index_.isValid() ? index_.row() : -1; }

    bool isValid() const override { return view_ && index_.isValid(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }

    QAccessibleInterface *parent() const override
    {
        return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name) {
            const QString text = index_.data(Qt::AccessibleTextRole).toString();
            return text.isEmpty() ? index_.data(Qt::DisplayRole).toString() : text;
        }
        if (t == QAccessible::Description)
            return index_.data(Qt::AccessibleDescriptionRole).toString();
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect box = view_->visualRect(index_);
        if (!box.isValid())
            return {};
        return QRect(view_->viewport()->mapToGlobal(box.topLeft()), box.size());
    }

    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        if (view_->hasFocus() && view_->currentIndex() == QModelIndex(index_))
            state.focused = true;
        if (!view_->isEnabled())
            state.disabled = true;
        const QRect box = view_->visualRect(index_);
        if (!view_->isVisible() || !box.isValid() || !box.intersects(view_->viewport()->rect()))
            state.invisible = true;
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    QStringList actionNames() const override
    {
        AccessibleRows *rows = view_ ? rowsOf(view_) : nullptr;
        if (!rows || !index_.isValid() || !view_->isEnabled() || !rows->rowPressable(index_.row()))
            return {};
        return {pressAction()};
    }
    void doAction(const QString &actionName) override
    {
        if (actionName == pressAction() && actionNames().contains(actionName))
            rowsOf(view_)->pressRow(index_.row());
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<QAbstractItemView> view_;
    QPersistentModelIndex index_;
};

// The view: a list of its rows, then the controls shown over them. Row
// interfaces are made as they are asked for and kept until their row goes
// (a model reset or removal makes the next request build a new one).
class RowViewAccessible : public QAccessibleWidget {
public:
    explicit RowViewAccessible(QAbstractItemView *view)
        : QAccessibleWidget(view, QAccessible::List)
    {
    }

    ~RowViewAccessible() override
    {
        for (QAccessible::Id id : std::as_const(rows_))
            QAccessible::deleteAccessibleInterface(id);
    }

    QAbstractItemView *view() const { return static_cast<QAbstractItemView *>(widget()); }

    int rowCount() const
    {
        const QAbstractItemModel *model = view()->model();
        return model ? model->rowCount(view()->rootIndex()) : 0;
    }

    QList<QWidget *> controls() const
    {
        AccessibleRows *rows = rowsOf(view());
        return rows ? rows->rowControls() : QList<QWidget *>();
    }

    int childCount() const override { return rowCount() + int(controls().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const int rows = rowCount();
        if (index >= rows) {
            const QList<QWidget *> shown = controls();
            return index - rows < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index - rows))
                                               : nullptr;
        }
        if (index < 0)
            return nullptr;
        if (const auto known = rows_.constFind(index); known != rows_.constEnd()) {
            auto *row = static_cast<RowAccessible *>(QAccessible::accessibleInterface(*known));
            if (row && row->row() == index)
                return row;
            if (row)
                QAccessible::deleteAccessibleInterface(*known);
            rows_.remove(index);
        }
        auto *row = new RowAccessible(view(), view()->model()->index(index, 0, view()->rootIndex()));
        rows_.insert(index, QAccessible::registerAccessibleInterface(row));
        return row;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (const auto *row = dynamic_cast<const RowAccessible *>(child))
            return row->parent() == this ? row->row() : -1;
        if (child) {
            const qsizetype control = controls().indexOf(qobject_cast<QWidget *>(child->object()));
            if (control >= 0)
                return rowCount() + int(control);
        }
        return -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The controls lie over the rows.
        for (QWidget *control : controls()) {
            if (QRect(control->mapToGlobal(QPoint(0, 0)), control->size()).contains(x, y))
                return QAccessible::queryAccessibleInterface(control);
        }
        const QPoint point = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(point);
        return index.isValid() ? child(index.row()) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }

private:
    mutable QHash<int, QAccessible::Id> rows_;
};

QAccessibleInterface *rowViewFactory(const QString &, QObject *object)
{
    auto *view = qobject_cast<QAbstractItemView *>(object);
    if (!view || !rowsOf(view))
        return nullptr;
    return new RowViewAccessible(view);
}

} // namespace

void installRowViewAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(rowViewFactory);
        return true;
    }();
    (void)installed;
}

void notifyCurrentRow(QAbstractItemView *view, int row)
{
    if (!QAccessible::isActive() || !view->hasFocus() || row < 0)
        return;
    QAccessibleEvent event(view, QAccessible::Focus);
    event.setChild(row);
    QAccessible::updateAccessibility(&event);
}

} // namespace nuv

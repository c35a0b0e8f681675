#pragma once

// One walk over the accessible interfaces under a widget, as a screen
// reader walks them, listing what would be read out wrongly:
//  - a label shown without a name (an empty text or an unnamed picture);
//  - a button, check box or drop-down without a name (shown or not);
//  - a label whose name is not its text (a text changed and the name left);
//  - a status message or the activity bar hidden with its text kept.
// Each problem is one line naming the element by its path of roles and
// object names. Also a measure of whether a focus ring stands out from its
// ground.

#include "ui/ui_kit.h"
#include "ui/workspace_frame.h"

#include <QAccessible>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QStringList>

#include <cstdlib>
#include <functional>

namespace nuv::test {

inline bool isButtonRole(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::PageTab:
    case QAccessible::Link:
        return true;
    default:
        return false;
    }
}

inline QString describe(QAccessibleInterface *iface)
{
    QObject *object = iface->object();
    QString text = QString::number(int(iface->role()), 16);
    if (object)
        text += u' ' + QString::fromLatin1(object->metaObject()->className())
                + (object->objectName().isEmpty() ? QString() : u'#' + object->objectName());
    return text;
}

struct AccessibleWalk {
    QStringList problems;
    int visited = 0;
    // Interfaces met (role, name), for checks of what is there.
    QList<std::pair<QAccessible::Role, QString>> seen;
};

inline void walkAccessible(QAccessibleInterface *iface, const QString &path, AccessibleWalk &walk,
                           int depth = 0)
{
    if (!iface || !iface->isValid() || depth > 60)
        return;
    ++walk.visited;
    const QAccessible::Role role = iface->role();
    const QString name = iface->text(QAccessible::Name);
    const bool shown = !iface->state().invisible;
    const QString here = path + QStringLiteral(" / ") + describe(iface);
    walk.seen.append({role, name});
    if ((role == QAccessible::StaticText || role == QAccessible::Graphic) && shown
        && name.trimmed().isEmpty())
        walk.problems << QStringLiteral("empty label: ") + here;
    if (isButtonRole(role) && name.trimmed().isEmpty())
        walk.problems << QStringLiteral("unnamed button: ") + here;
    if (auto *label = qobject_cast<QLabel *>(iface->object())) {
        if (label->pixmap().isNull() && name != label->text())
            walk.problems << QStringLiteral("label named \"%1\" shows \"%2\": ").arg(name, label->text())
                                 + here;
    }
    if (auto *activity = qobject_cast<ActivityProgress *>(iface->object())) {
        if (activity->isHidden() && !name.isEmpty())
            walk.problems << QStringLiteral("hidden activity keeps \"%1\": ").arg(name) + here;
    }
    if (auto *status = qobject_cast<InlineStatus *>(iface->object())) {
        if (status->isHidden() && !status->message().isEmpty())
            walk.problems << QStringLiteral("hidden status keeps \"%1\": ").arg(status->message()) + here;
    }
    const int count = iface->childCount();
    for (int i = 0; i < count; ++i)
        walkAccessible(iface->child(i), here, walk, depth + 1);
}

// The pixels of `after` that stand out from those of `before` (a lightness
// apart that the eye tells at once): where a ring was drawn that can be seen
// on its ground.
inline int pixelsStandingOut(const QImage &before, const QImage &after)
{
    if (before.size() != after.size())
        return after.width() * after.height();
    int count = 0;
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) {
            if (std::abs(QColor(before.pixel(x, y)).lightness() - QColor(after.pixel(x, y)).lightness()) > 96)
                ++count;
        }
    }
    return count;
}

inline AccessibleWalk walkAccessible(QObject *root)
{
    AccessibleWalk walk;
    walkAccessible(QAccessible::queryAccessibleInterface(root), QString(), walk);
    return walk;
}

} // namespace nuv::test

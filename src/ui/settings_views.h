#pragma once

// Small views of the settings dialog: the filled text field with a floating
// label, the read-only setting box, the white card with a title, the on/off
// switch, the navigation entry, the drop-down with the theme's arrow, the
// information hint and the text button. None holds state of its own beyond
// what it shows.

#include "ui/icons.h"
#include "ui/ui_kit.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace nuv {

// A filled, single-line field: the label floats small above the text once
// the field has focus or text, and lies in the field like a placeholder
// otherwise; the hint shows in the empty field while it has focus. An error
// text under the field turns its underline red. With obscure the text shows
// as "•" characters. Typing reports the text through onEdited; setText from
// the state changes nothing while the text is the same, so the cursor stays.
class SettingsTextField : public QWidget {
    Q_OBJECT

public:
    SettingsTextField(const QString &label, const QString &hint, bool obscure = false,
                      QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const;
    void setErrorText(const std::optional<QString> &error);
    std::optional<QString> errorText() const;
    bool hasError() const { return hasError_; }
    void setOnEdited(std::function<void(const QString &)> action) { onEdited_ = std::move(action); }
    QLineEdit *lineEdit() const { return edit_; }
    QString label() const { return label_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Box;
    void updateLook();

    QString label_;
    QString hint_;
    Box *box_;
    QLabel *floating_;
    QLineEdit *edit_;
    QLabel *error_;
    bool hasError_ = false;
    std::function<void(const QString &)> onEdited_;
};

// A shaded box: the label in small grey type above the value; the value
// takes at most two lines and ends in an ellipsis when longer.
class ReadOnlySetting : public QWidget {
    Q_OBJECT

public:
    ReadOnlySetting(const QString &label, const QString &value = QString(), QWidget *parent = nullptr);
    void setValue(const QString &value);
    QString value() const { return value_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString label_;
    QString value_;
};

// A white rounded card with an optional bold title and grey hint over its
// content.
class SettingsCard : public QFrame {
    Q_OBJECT

public:
    explicit SettingsCard(const QString &title = QString(), const QString &hint = QString(),
                          QWidget *parent = nullptr);
    QVBoxLayout *content() const { return content_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *content_;
};

// An on/off switch in the Material look; its accessible name is its title.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(const QString &accessibleTitle, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// One entry of the dialog's left column: icon and label, highlighted (with a
// bold label) when current; a locked entry shows a lock and a grey label.
class NavigationEntry : public QAbstractButton {
    Q_OBJECT

public:
    NavigationEntry(Icon icon, const QString &label, QWidget *parent = nullptr);
    void setCurrent(bool current);
    bool isCurrent() const { return current_; }
    void setLocked(bool locked);
    bool isLocked() const { return locked_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Icon icon_;
    bool current_ = false;
    bool locked_ = false;
    bool hovered_ = false;
};

// A drop-down with the theme's arrow and a hint shown while no entry is
// chosen; a long entry is cut with an ellipsis and shown whole as a tooltip.
class SettingsChoiceBox : public ChoiceBox {
    Q_OBJECT

public:
    explicit SettingsChoiceBox(const QString &role, QWidget *parent = nullptr);
};

// An information icon whose tooltip shows the message after the pointer has
// rested on it for kDelayMs.
class InfoHint : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDelayMs = 200;
    explicit InfoHint(const QString &message, QWidget *parent = nullptr);
    QString message() const { return message_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    QString message_;
};

// A button with an icon and a label: flat in a colour (the primary brown by
// default) for secondary actions ("Изменить", "Сбросить к исходным"), or
// filled in that colour for a card's main action. While busy a small spinner
// takes the icon's place and the button is disabled.
class TextButton : public QPushButton {
    Q_OBJECT

public:
    TextButton(const QString &label, Icon icon, bool filled = false, const QColor &color = QColor(),
               QWidget *parent = nullptr);
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    QString label() const { return text(); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QColor contentColor() const;
    QRectF iconRect() const;

    Icon icon_;
    bool filled_;
    QColor color_;
    bool busy_ = false;
    bool hovered_ = false;
    QWidget *spinner_;
};

} // namespace nuv

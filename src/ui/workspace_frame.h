#pragma once

// The frame of the workspace around the document area: the dark top bar
// with the LLM status cluster, the activity line, the stop, settings and
// help buttons; the decorative band; the parameters panel (profile,
// template, request estimate, generate or stop) and its collapsed rail; the
// bottom bar. Every view reads the state in refresh() and forwards input to
// the state's operations or to the dialogs' entry points.

#include "ui/ui_kit.h"

#include <QAbstractButton>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include <optional>

class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QMenu;
class QSpacerItem;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;

namespace nuv {

class ActionButton;
class ElidedLabel;
class PostprocessingScreenState;
class Spinner;
class TinyIconButton;
class WorkspaceActions;

// The provider chip: status mark, provider icon and name, drop-down arrow.
class ProviderChip : public QAbstractButton {
    Q_OBJECT

public:
    explicit ProviderChip(QWidget *parent = nullptr);
    void setState(int provider, bool busy, bool ready, bool error, const QString &statusText);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int provider_ = 0;
    bool busy_ = false;
    bool ready_ = false;
    bool error_ = false;
    Spinner *spinner_;
};

// The connect / disconnect / retry button beside the chip.
class ConnectButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Look { busy, ready, error, idle };
    explicit ConnectButton(QWidget *parent = nullptr);
    void setLook(Look look);
    Look look() const { return look_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Look look_ = Look::idle;
    Spinner *spinner_;
};

// The activity text and its progress bar (a value, or indeterminate): a
// QProgressBar painted in the bar's look, so assistive technology reads a
// progress bar named by the activity, with its value in percent (range
// 0..100), or a busy one (range 0..0) while indeterminate.
class ActivityProgress : public QProgressBar {
    Q_OBJECT

public:
    explicit ActivityProgress(QWidget *parent = nullptr);
    void setActivity(const QString &message, const QColor &color, std::optional<double> value);
    QString message() const { return message_; }
    // "37%", or empty while indeterminate.
    QString percentText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    QString message_;
    QColor color_;
    std::optional<double> value_;
    int phase_ = 0;
    int timer_ = 0;
};

class TopBar : public QWidget {
    Q_OBJECT

public:
    // The stop, settings and help buttons run the shared actions.
    TopBar(PostprocessingScreenState &state, WorkspaceActions &actions, QWidget *parent = nullptr);
    void refresh();

    // One row from this width on, two below it.
    static constexpr int kOneRowWidth = 900;
    bool oneRow() const { return oneRow_; }

    ProviderChip *providerChip() const { return chip_; }
    QMenu *providerMenu() const { return menu_; }
    ConnectButton *connectButton() const { return connect_; }
    ActionButton *stopButton() const { return stop_; }
    ActivityProgress *activity() const { return activity_; }
    QToolButton *settingsButton() const { return settings_; }
    QToolButton *helpButton() const { return help_; }
    // The text of the activity line, or empty.
    QString activityText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange();

    PostprocessingScreenState &state_;
    ProviderChip *chip_;
    QMenu *menu_;
    ConnectButton *connect_;
    ActionButton *stop_;
    ActivityProgress *activity_;
    QToolButton *settings_;
    QToolButton *help_;
    QVBoxLayout *rows_;
    bool oneRow_ = true;
    int arrangedFor_ = -1;
};

// The decorative wood band under the top bar.
class WoodBand : public QWidget {
public:
    explicit WoodBand(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The dark bar at the bottom of the window.
class BottomActionBar : public QWidget {
public:
    explicit BottomActionBar(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A small text button with an icon: brown, or red when destructive.
class PanelActionLink : public QAbstractButton {
    Q_OBJECT

public:
    PanelActionLink(char16_t glyph, const QString &label, bool destructive, QWidget *parent = nullptr);
    void setOnPressed(std::function<void()> action);
    QSize sizeHint() const override;
    // Never narrower than its label.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char16_t glyph_;
    bool destructive_;
    ButtonAction action_{this};
};

class ParametersPanel : public QWidget {
    Q_OBJECT

public:
    // The main button runs the shared generate or stop action.
    ParametersPanel(PostprocessingScreenState &state, WorkspaceActions &actions, QWidget *parent = nullptr);
    void refresh();

    // How the sections stand: beside the document (fill: one column that
    // fills the height, the main button at its bottom); above it at natural
    // height, in as many columns as fit the width: three (the profile, the
    // template, the estimate over the main button), two (the profile beside
    // the template, the estimate beside the main button) or one.
    enum class Arrangement { fill, threeColumns, twoColumns, oneColumn };
    // Picks the arrangement for the layout and the width the panel gets;
    // the collapse button shows beside the document only.
    void arrange(bool fillHeight, int width);
    Arrangement arrangement() const { return arrangement_; }
    // The height that shows the whole panel at this width.
    int naturalHeight(int width) const;

    ChoiceBox *profileBox() const { return profiles_; }
    ChoiceBox *templateBox() const { return templates_; }
    PanelActionLink *profileNew() const { return profileNew_; }
    PanelActionLink *profileEdit() const { return profileEdit_; }
    PanelActionLink *profileDelete() const { return profileDelete_; }
    PanelActionLink *templateNew() const { return templateNew_; }
    PanelActionLink *templateEdit() const { return templateEdit_; }
    PanelActionLink *templateDelete() const { return templateDelete_; }
    ActionButton *mainButton() const { return main_; }
    QLabel *totalLabel() const { return total_; }
    QLabel *warningLabel() const { return warning_; }
    TinyIconButton *collapseButton() const { return collapse_; }
    // The control that takes the keyboard when the panel comes in the
    // rail's place: its collapse button where it is offered, else the
    // panel's first control after it.
    QWidget *keyboardEntry() const;
    TinyIconButton *profileInfo() const { return profileInfo_; }
    TinyIconButton *templateInfo() const { return templateInfo_; }
    TinyIconButton *estimateInfo() const { return estimateInfo_; }

private:
    static constexpr int kColumnGap = 20;

    PostprocessingScreenState &state_;
    WorkspaceActions &actions_;
    QGridLayout *grid_;
    QWidget *header_;
    QWidget *profileSection_;
    QWidget *templateSection_;
    QWidget *estimateSection_;
    QWidget *firstDivider_;
    QWidget *secondDivider_;
    Arrangement arrangement_ = Arrangement::fill;
    bool arranged_ = false;
    TinyIconButton *collapse_;
    TinyIconButton *profileInfo_;
    ChoiceBox *profiles_;
    PanelActionLink *profileNew_;
    PanelActionLink *profileEdit_;
    PanelActionLink *profileDelete_;
    TinyIconButton *templateInfo_;
    ChoiceBox *templates_;
    PanelActionLink *templateNew_;
    PanelActionLink *templateEdit_;
    PanelActionLink *templateDelete_;
    TinyIconButton *estimateInfo_;
    QLabel *total_;
    QLabel *transcriptTokens_;
    QLabel *promptTokens_;
    QLabel *warning_;
    ActionButton *main_;
    QStringList profileItems_;
    QStringList templateItems_;
};

// The collapsed parameters panel: a narrow rail that shows it again.
class HiddenRail : public QAbstractButton {
    Q_OBJECT

public:
    explicit HiddenRail(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(52, 200); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace nuv

#pragma once

// The dialogs of the report-template wizard: the help on templates, the file
// step, and the markup editor with its step bar, preview, banners, cards and
// footer. They show the states of src/editors and forward the operator's
// input; DesktopTemplateWizardPorts hands them to the template actions.

#include "editors/template_actions.h"
#include "ui/icons.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
#include <QPushButton>

class QLabel;
class QLineEdit;
class QStackedWidget;

namespace nuv {

class InlineStatus;
class ActionButton;
class Spinner;
class TemplatePagePreview;
class TinyIconButton;

// Object names of the dialogs, for tests that find them.
inline constexpr char kTemplateHelpDialogName[] = "templateHelpDialog";
inline constexpr char kTemplateFileStepDialogName[] = "templateFileStepDialog";
inline constexpr char kTemplateEditorDialogName[] = "templateEditorDialog";

// One chip of the step bar: a small circle (a check mark when done, else
// the step's number) and the label; the current step is highlighted. A chip
// that can be tapped shows a pointing hand.
class TemplateStepChip : public QAbstractButton {
    Q_OBJECT

public:
    TemplateStepChip(int number, const QString &label, QWidget *parent = nullptr);
    void setChipState(bool reachable, bool done, bool current, bool tappable);
    bool done() const { return done_; }
    bool current() const { return current_; }
    bool reachable() const { return reachable_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int number_;
    bool reachable_ = true;
    bool done_ = false;
    bool current_ = false;
};

// A button of the wizard that can show a small spinner in place of its
// icon while it works: filled (brown, white content, like ActionButton) or
// outlined (white, thin outline, brown content).
class WizardButton : public QPushButton {
    Q_OBJECT

public:
    enum class Style { filled, outlined };
    WizardButton(const QString &label, Icon icon, Style style, QWidget *parent = nullptr);
    // Busy: the spinner instead of the icon, and the button disabled.
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    void setLabel(const QString &label);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect iconRect() const;
    Icon icon_;
    Style style_;
    bool busy_ = false;
    Spinner *spinner_;
};

// The help on templates, closed by its button or a click outside.
QDialog *createTemplateHelpDialog(QWidget *parent);

class TemplateFileStepDialog : public QDialog {
    Q_OBJECT

public:
    TemplateFileStepDialog(TemplateFileStep &step, QWidget *parent = nullptr);
    void refresh();

    WizardButton *chooseButton() const { return choose_; }
    WizardButton *replaceButton() const { return replace_; }
    ActionButton *nextButton() const { return next_; }
    InlineStatus *errorStatus() const { return error_; }

private:
    TemplateFileStep &step_;
    QLabel *headerNote_;
    WizardButton *choose_;
    QWidget *documentBox_;
    QLabel *documentLabel_;
    WizardButton *replace_;
    InlineStatus *error_;
    ActionButton *next_;
};

class TemplateEditorDialog : public QDialog {
    Q_OBJECT

public:
    TemplateEditorDialog(TemplateEditorState &editor, QWidget *parent = nullptr);
    ~TemplateEditorDialog() override;

    // Not while the template is being written: the editor keeps its markup
    // until the writing has ended one way or the other.
    void reject() override;
    void refresh();

    TemplatePagePreview *preview() const { return preview_; }
    TemplateStepChip *chip(int number) const { return chips_.at(number); }
    QLineEdit *nameField() const { return name_; }
    InlineStatus *errorStatus() const { return error_; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void refreshBanner();
    void refreshCards();
    void refreshFooter();

    TemplateEditorState &editor_;
    QLabel *headerNote_;
    QList<TemplateStepChip *> chips_;
    QStackedWidget *pages_;
    TemplatePagePreview *preview_;
    QWidget *banner_;
    QLabel *bannerText_;
    QWidget *bannerNoteRow_;
    QLabel *bannerNote_;
    QWidget *offer_;
    QWidget *skipped_;
    QWidget *savePage_;
    QLineEdit *name_;
    QWidget *questionsCard_;
    QWidget *resultsCard_;
    InlineStatus *error_;
    WizardButton *previewButton_;
    QPushButton *back_;
    ActionButton *next_;
    ActionButton *save_;
};

// The wizard's dialogs on the desktop. A dialog opened while the editor is
// shown belongs to the editor, so it stays above it and blocks it.
class DesktopTemplateWizardPorts : public TemplateWizardPorts {
public:
    explicit DesktopTemplateWizardPorts(QWidget *parent);

    QCoro::Task<bool> confirm(QString title, QString text, QString actionWord) override;
    QCoro::Task<> showHelp() override;
    QCoro::Task<std::optional<QString>> runFileStep(TemplateFileStep &step) override;
    QCoro::Task<> runEditor(TemplateEditorState &editor) override;

private:
    QWidget *owner() const;
    QPointer<QWidget> parent_;
    QList<QPointer<QWidget>> open_;
};

} // namespace nuv

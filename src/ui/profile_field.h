#pragma once

// A labelled multi-line text field: an optional bold label above a white,
// filled and outlined field with rounded corners, showing its hint while
// empty. The field grows with its text from minLines to maxLines visible
// lines and scrolls beyond that. With maxLines of 1 it takes a single line
// (Enter inserts nothing, pasted line breaks become blanks); otherwise Enter
// inserts a line break. Text is plain: pasted formatting is dropped.

#include <QPlainTextEdit>
#include <QWidget>

class QLabel;

namespace nuv {

class GrowingTextEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    GrowingTextEdit(int minLines, int maxLines, QWidget *parent = nullptr);

    int minLines() const { return minLines_; }
    int maxLines() const { return maxLines_; }
    // The visual lines (wrapped ones count) the field is sized for now.
    int visibleLines() const { return visibleLines_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void updateHeight();
    int heightForLines(int lines) const;
    int countLines(int limit) const;

    int minLines_;
    int maxLines_;
    int visibleLines_;
    bool updating_ = false;
};

class ProfileField : public QWidget {
    Q_OBJECT

public:
    // label: empty for a field without one. The field's accessible name is
    // the label, or the hint when there is none.
    ProfileField(const QString &label, const QString &hint, int minLines, int maxLines,
                 QWidget *parent = nullptr);

    QString text() const;
    // Replaces the whole text (the caret goes to the start).
    void setText(const QString &text);
    GrowingTextEdit *editor() const { return edit_; }
    QLabel *label() const { return label_; }

signals:
    void textChanged(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Box;
    QLabel *label_ = nullptr;
    Box *box_;
    GrowingTextEdit *edit_;
};

} // namespace nuv

#pragma once

// Texts of the read-only help dialogs: the general help of the top bar, the
// request-size help of the parameters panel and the help on filling in a
// processing profile. The dialogs only lay them out.

#include <QList>
#include <QString>
#include <QStringList>

namespace nuv::help_text {

// A section: a bold heading and its lines, one paragraph each.
struct HelpSection {
    QString heading;
    QStringList lines;
};

struct HelpAuthor {
    QString name;
    QString email;
};

// ---- General help ("Справка") ----------------------------------------------

inline const QString kHelpTitle = QStringLiteral("Справка");
inline const QString kPurposeHeading = QStringLiteral("Назначение");
inline const QString kPurposeText = QStringLiteral(
    "NUV processor — рабочее место для обработки готовых стенограмм и подготовки фактологического отчета.");
inline const QString kStepsHeading = QStringLiteral("Как работать");
// The six steps, without their numbers.
const QStringList &workSteps();
inline const QString kAuthorsHeading = QStringLiteral("Авторы");
const QList<HelpAuthor> &authors();

// ---- Request-size help ("Объём запроса") ------------------------------------

inline const QString kTokenHelpTitle = QStringLiteral("Объём запроса");
// "<ctx grouped by three> токен/токена/токенов".
QString contextSizePhrase(qint64 ctx);
// The four sections for the configured context size.
QList<HelpSection> tokenEstimateSections(qint64 ctx);
inline const QString kTokenFootnote =
    QStringLiteral("* Значение приблизительное: точное количество токенов зависит от конкретной модели. "
                   "Для оценки готовности к обработке этого достаточно.");

// ---- Profile help -----------------------------------------------------------

inline const QString kProfileHelpTitle = QStringLiteral("Как заполнять профиль обработки");
const QString &profileHelpIntro();
// The six rules, without their numbers.
const QStringList &profileHelpRules();
inline const QString kExampleHeading = QStringLiteral("Пример пары");
inline const QString kExampleWordingLabel = QStringLiteral("Формулировка");
inline const QString kExampleWording = QStringLiteral("Употребление наркотиков");
inline const QString kExampleNoteLabel = QStringLiteral("Аннотация");
// The example annotation: its lead-in, the four numbered kinds of facts and
// the rule for unclear fragments, one line each.
const QStringList &exampleAnnotationLines();

} // namespace nuv::help_text

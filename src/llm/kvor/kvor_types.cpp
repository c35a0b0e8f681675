/*
 * Maps an HTTP error status and the reply's detail text to a typed failure with a Russian message
 * for the user. The kind is chosen first and the message follows from it, so the two always agree.
 * Code that holds a stored exception can later recover the kind, which separates an expired
 * subscription or spent quota from other failures.
 */
#include "kvor_types.h"

namespace nuv {

namespace {

KvorErrorKind kindFor(int status, const QString &detail)
{
    // Lowered once so that "HWID" and "hwid" in the detail select the same kind.
    const QString lower = detail.toLower();
    switch (status) {
    case 401:
        return KvorErrorKind::auth;
    case 403:
        return KvorErrorKind::expired;
    case 409:
        // Tested before "completed": a detail holding both words is a device conflict.
        if (lower.contains(QLatin1String("hwid")) || lower.contains(QLatin1String("device")))
            return KvorErrorKind::deviceConflict;
        if (lower.contains(QLatin1String("completed")))
            return KvorErrorKind::conflictCompleted;
        // Also the answer for a 409 whose detail is empty or matches none of the words above.
        return KvorErrorKind::conflictActive;
    case 413:
        return KvorErrorKind::tooLarge;
    case 429:
        // "Quota exceeded" gives quota, which kvorAccessRefusal reports; an empty detail gives
        // activeTask, which it ignores.
        return lower.contains(QLatin1String("quota")) ? KvorErrorKind::quota : KvorErrorKind::activeTask;
    case 503:
        return KvorErrorKind::busy;
    default:
        return KvorErrorKind::server;
    }
}

QString messageFor(KvorErrorKind kind, int status, const QString &detail)
{
    switch (kind) {
    case KvorErrorKind::auth:
        return QStringLiteral("Сервер КВОР не принял ключ устройства. Повторите подключение.");
    case KvorErrorKind::expired:
        return QStringLiteral("Подписка на сервере КВОР истекла. Продлите ее в личном кабинете.");
    case KvorErrorKind::quota:
        return QStringLiteral("Лимит запросов на сервере КВОР исчерпан. Пополните его в личном кабинете.");
    case KvorErrorKind::activeTask:
    case KvorErrorKind::conflictActive:
        return QStringLiteral("Сервер КВОР уже обрабатывает задачу. Дождитесь завершения и повторите.");
    case KvorErrorKind::conflictCompleted:
        return QStringLiteral("Сервер КВОР отклонил повторный запрос. Повторите обработку.");
    case KvorErrorKind::deviceConflict:
        return QStringLiteral("Устройство уже зарегистрировано на сервере КВОР, но его ключ утерян. "
                              "Обратитесь в поддержку Тарвел.");
    case KvorErrorKind::tooLarge:
        return QStringLiteral("Транскрипт слишком велик для обработки на сервере КВОР.");
    case KvorErrorKind::busy:
        return QStringLiteral("Сервер КВОР перегружен. Попробуйте через несколько минут.");
    default: {
        // The number is filled in before the detail is appended, so a "%1" inside the detail stays
        // as it is. Status 500 with detail "overload" ends in "(HTTP 500). overload".
        QString message = QStringLiteral("Ошибка сервера КВОР (HTTP %1).").arg(status);
        if (!detail.isEmpty())
            message += QLatin1Char(' ') + detail;
        return message;
    }
    }
}

} // namespace

QString KvorCredentials::authorizationHeader() const
{
    return QStringLiteral("Device ") + deviceId + QLatin1Char('.') + deviceToken;
}

bool KvorDeviceStatus::isActive() const
{
    // An exact, case-sensitive match: "Active" or an empty status is not active, and the expiry
    // date plays no part.
    return subscriptionStatus == QLatin1String("active");
}

KvorException::KvorException(KvorErrorKind kind, QString message, std::optional<int> statusCode)
    : AppError(std::move(message))
    , kind_(kind)
    , statusCode_(statusCode)
{
}

KvorException KvorException::fromStatus(int status, const QString &detail)
{
    const KvorErrorKind kind = kindFor(status, detail);
    return KvorException(kind, messageFor(kind, status, detail), status);
}

std::optional<QString> kvorAccessRefusal(const std::exception_ptr &failure)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so the empty case leaves first.
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const KvorException &error) {
        if (error.kind() == KvorErrorKind::expired || error.kind() == KvorErrorKind::quota)
            return error.message();
    } catch (...) {
    }
    return std::nullopt;
}

KvorHwidException::KvorHwidException()
    : AppError(QStringLiteral("Не удалось прочитать идентификатор оборудования для регистрации."))
{
}

} // namespace nuv

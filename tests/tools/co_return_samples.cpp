// Sample coroutines for the co_return check (tools/check-co-return-moves):
// its self-test expects exactly the lines marked "moves" to be reported.
// Built so that they are in the compile database; never called.
//
// QCoro hands a co_returned non-const lvalue to a promise overload that moves
// from it, so returning a member, a dereference, a reference parameter or a
// mutable lambda's capture empties the original.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <utility>

namespace nuv::co_return_samples {

struct Holder {
    QString member;
    std::optional<QString> cached;
    int count = 0;
    qint64 total = 0;
    Holder *next = nullptr;

    QCoro::Task<QString> ownMember() { co_return member; }    // moves
    QCoro::Task<QString> dereference() { co_return *cached; } // moves
    QCoro::Task<QString> copy() { co_return std::as_const(member); }
    QCoro::Task<QString> explicitCopy() { co_return QString(member); }
    QCoro::Task<QString> explicitMove() { co_return std::move(member); }
    QCoro::Task<QString> constDereference() const { co_return *cached; }
    QCoro::Task<int> scalar() { co_return count; }
    QCoro::Task<qint64> namedScalar() { co_return total; }
    QCoro::Task<Holder *> pointer() { co_return next; }
};

QCoro::Task<QString> local()
{
    QString text = QStringLiteral("local");
    co_return text;
}

QCoro::Task<QString> byValue(QString text)
{
    co_return text;
}

QCoro::Task<QString> reference(QString &text)
{
    co_return text; // moves
}

QCoro::Task<QString> constReference(const QString &text)
{
    co_return text;
}

QCoro::Task<QString> localReference(Holder &holder)
{
    QString &text = holder.member;
    co_return text; // moves
}

auto mutableCapture(QString text)
{
    return [text]() mutable -> QCoro::Task<QString> {
        co_return text; // moves
    };
}

auto constCapture(QString text)
{
    return [text]() -> QCoro::Task<QString> { co_return text; };
}

} // namespace nuv::co_return_samples

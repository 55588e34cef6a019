/*
 * Lets the user pick what to do with a text or a list of files, then carries it out. shareText and
 * shareFiles assemble the options and await choose, which shows them in a bottom sheet; they then
 * copy, open the folder or compose a mail, and the outcome they return says which. Dismissing the
 * sheet is an ordinary outcome, while an empty file list, a missing clipboard or a folder that
 * does not open is thrown as AppError.
 */
#include "widgets/ShareSheet.h"

#include "l10n/AppLocalizations.h"
#include "platform/FileOpener.h"
#include "platform/MailComposer.h"
#include "theme/AppColors.h"
#include "utils/AppError.h"
#include "widgets/ModalDialog.h"
#include "widgets/OptionSheet.h"

#include <QClipboard>
#include <QGuiApplication>

#include <memory>
#include <optional>

namespace {

// Guarded, so lastSheet answers null once the sheet has been deleted.
QPointer<BottomSheet> &shownSheet()
{
    static QPointer<BottomSheet> sheet;
    return sheet;
}

// The sheet's own words, which the catalogue does not hold.
QString ownText(const QString &locale, bool email)
{
    struct Words
    {
        const char *locale;
        const char *copyPath;
        const char *email;
    };
    // English has to stay at index 1, since the fallback after the loop reads it by position.
    static const Words words[] = {
        {"de", "Dateipfad kopieren", "Per E-Mail senden"},
        {"en", "Copy file path", "Send by email"},
        {"es", "Copiar ruta del archivo", "Enviar por correo"},
        {"fr", "Copier le chemin du fichier", "Envoyer par e-mail"},
        {"ja", "ファイルパスをコピー", "メールで送信"},
        {"zh", "复制文件路径", "通过邮件发送"},
        {"zh_CN", "复制文件路径", "通过邮件发送"},
        {"zh_Hant", "複製檔案路徑", "透過郵件傳送"},
    };
    // Names must match in full: zh_Hant finds its own row, while an unlisted name such as pt_BR
    // ends up with the English words.
    for (const Words &entry : words) {
        if (locale == QLatin1String(entry.locale))
            return QString::fromUtf8(email ? entry.email : entry.copyPath);
    }
    return QString::fromUtf8(email ? words[1].email : words[1].copyPath);
}

QString iconOf(ShareSheet::Option option)
{
    switch (option) {
    case ShareSheet::Option::copyText:
    case ShareSheet::Option::copyPath:
        return QStringLiteral("content_copy");
    case ShareSheet::Option::openFolder:
        return QStringLiteral("folder_open");
    case ShareSheet::Option::email:
        return QStringLiteral("email");
    }
    return {};
}

void putOnClipboard(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw AppError(QStringLiteral("没有可用的剪贴板"));
    clipboard->setText(text);
}

// Shows the sheet and answers the chosen option, or none when it was dismissed.
QCoro::Task<std::optional<ShareSheet::Option>> choose(QPointer<QWidget> context, QString subject,
                                                      QList<ShareSheet::Option> options)
{
    // The widget may be gone by the time this runs; with nothing to show the sheet over, it counts
    // as dismissed.
    if (!context)
        co_return std::nullopt;
    // Each row's callback shares ownership of the answer, so writing to it stays valid even if the
    // sheet outlives this coroutine.
    auto chosen = std::make_shared<std::optional<ShareSheet::Option>>();
    QList<SheetOption> rows;
    for (const ShareSheet::Option option : options)
        rows.append({iconOf(option), ShareSheet::label(option), QColor(AppColors::textPrimary),
                     [chosen, option]() { *chosen = option; }});
    BottomSheet *sheet = showOptionSheet(context, subject, rows);
    shownSheet() = sheet;
    // The value exec gives back is not looked at: the choice arrives through the callbacks, and if
    // none has run the answer stays empty.
    auto waiting = sheet->exec();
    co_await waiting;
    const std::optional<ShareSheet::Option> answer = *chosen;
    co_return answer;
}

} // namespace

namespace ShareSheet {

// The order here is the order of the rows: files without mail give copyPath and openFolder, a text
// with mail gives copyText and email.
QList<Option> optionsFor(bool sharesFiles, bool mailAvailable)
{
    QList<Option> options;
    if (sharesFiles)
        options << Option::copyPath << Option::openFolder;
    else
        options << Option::copyText;
    if (mailAvailable)
        options << Option::email;
    return options;
}

QString label(Option option)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    switch (option) {
    case Option::copyText:
        return l10n.actionCopy();
    case Option::copyPath:
        return ownText(l10n.localeName(), false);
    case Option::openFolder:
        return l10n.openFileLocation();
    case Option::email:
        return ownText(l10n.localeName(), true);
    }
    return {};
}

// The parameters must stay by value: the coroutine suspends while the sheet is open, and
// references to the caller's temporaries could dangle by then.
QCoro::Task<ShareOutcome> shareText(QPointer<QWidget> context, QString text, QString subject)
{
    auto choosing = choose(context, subject, optionsFor(false, MailComposer::isAvailable()));
    const std::optional<Option> option = co_await choosing;
    if (!option)
        co_return ShareOutcome::dismissed;
    // A text is offered copying and perhaps email, so whatever is not email is a copy.
    if (*option == Option::email) {
        auto composing = MailComposer::compose(subject, text, {});
        co_await composing;
        co_return ShareOutcome::mailed;
    }
    putOnClipboard(text);
    co_return ShareOutcome::copied;
}

QCoro::Task<ShareOutcome> shareFiles(QPointer<QWidget> context, QStringList files, QString subject, QString text)
{
    // Checked before the sheet opens; the folder option below needs at least one entry for
    // files.first().
    if (files.isEmpty())
        throw AppError(QStringLiteral("没有可分享的文件"));
    auto choosing = choose(context, subject, optionsFor(true, MailComposer::isAvailable()));
    const std::optional<Option> option = co_await choosing;
    if (!option)
        co_return ShareOutcome::dismissed;
    switch (*option) {
    case Option::copyText:
    case Option::copyPath:
        // The paths go in as plain text, one per line, not as file objects.
        putOnClipboard(files.join(QLatin1Char('\n')));
        co_return ShareOutcome::copied;
    case Option::openFolder: {
        // With several files, the location of the first one is opened.
        auto opening = FileOpener::instance().openFileLocation(files.first());
        const bool opened = co_await opening;
        if (!opened)
            throw AppError(QStringLiteral("无法打开文件位置"));
        co_return ShareOutcome::folderOpened;
    }
    case Option::email: {
        auto composing = MailComposer::compose(subject, text, files);
        co_await composing;
        co_return ShareOutcome::mailed;
    }
    }
    // The listed options have all returned or thrown above; this gives the coroutine a result for
    // any other value.
    co_return ShareOutcome::dismissed;
}

BottomSheet *lastSheet()
{
    return shownSheet();
}

} // namespace ShareSheet

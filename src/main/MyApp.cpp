/*
 * Builds the application window and ties the routed screens to the shared state. The constructor
 * settles the locale, creates the navigator, puts the router on it and registers the logout
 * actions; it announces the window as the current RootNavigator last, when the objects that
 * start-up code reaches through it exist. From then on signals drive it: login changes refresh the
 * router, lifecycle changes are logged and storage alerts become a notice. The destructor
 * withdraws the shared pointers that still lead to this window.
 */
#include "main/MyApp.h"

#include "l10n/AppLocalizations.h"
#include "models/AppRoot.h"
#include "platform/AppLifecycle.h"
#include "platform/StorageAlerts.h"
#include "providers/AuthProvider.h"
#include "router/AppRouter.h"
#include "router/Router.h"
#include "screens/MessagesTab.h"
#include "screens/PageFactories.h"
#include "screens/ShareStatusScreen.h"
#include "theme/AppTheme.h"
#include "utils/AppError.h"
#include "utils/Log.h"
#include "widgets/FloatingNotice.h"
#include "widgets/ForceUpdateDialog.h"
#include "widgets/LogoutDialog.h"
#include "widgets/Navigator.h"
#include "widgets/NavigatorKey.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

namespace {

QString codeOrNone(const QString &code)
{
    return code.isEmpty() ? QStringLiteral("null") : code;
}

QString describe(const QList<LocaleCode> &locales)
{
    QStringList names;
    for (const LocaleCode &locale : locales)
        names << locale.toString();
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Language and country are compared in canonical form, so "iw" equals "he". The script is compared
// as written, so "hant" and "Hant" differ.
bool sameCodes(const LocaleCode &a, const LocaleCode &b)
{
    return a.canonicalLanguageCode() == b.canonicalLanguageCode() && a.scriptCode == b.scriptCode
           && a.canonicalCountryCode() == b.canonicalCountryCode();
}

QString lifecycleLine(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::Detached:
        return QStringLiteral("📱 应用即将终止");
    case AppLifecycleState::Resumed:
        return QStringLiteral("📱 应用从后台恢复");
    case AppLifecycleState::Inactive:
        return QStringLiteral("📱 应用失去焦点");
    case AppLifecycleState::Hidden:
        return QStringLiteral("📱 应用已隐藏");
    case AppLifecycleState::Paused:
        return QStringLiteral("📱 应用进入后台");
    }
    // Reached for a value outside the listed states; the log then gets an empty line.
    return {};
}

// The toolkit's translation file names use countries, not scripts ("zh_TW").
QLocale qtLocaleFor(const LocaleCode &locale)
{
    // For Chinese the script decides and the country is ignored: zh_Hant_HK gives zh_TW, and zh
    // without "Hant" gives zh_CN.
    if (locale.languageCode == QLatin1String("zh"))
        return QLocale(locale.scriptCode == QLatin1String("Hant") ? QStringLiteral("zh_TW") : QStringLiteral("zh_CN"));
    return QLocale(locale.toString());
}

} // namespace

LocaleCode MyApp::resolveLocale(const std::optional<LocaleCode> &platform, const QList<LocaleCode> &supported)
{
    // Built here and not looked up in the supported list, so it is returned even when that list
    // has no English entry.
    const LocaleCode english{QStringLiteral("en"), {}, {}};
    if (!platform) {
        Log::print(QStringLiteral("🌍 没有系统语言，使用英语"));
        return english;
    }
    const LocaleCode &locale = *platform;
    Log::print(QStringLiteral("🌍 系统语言: ") + locale.toString());
    Log::print(QStringLiteral("🌍 语言代码: ") + codeOrNone(locale.languageCode));
    Log::print(QStringLiteral("🌍 国家代码: ") + codeOrNone(locale.countryCode));
    Log::print(QStringLiteral("🌍 脚本代码: ") + codeOrNone(locale.scriptCode));
    Log::print(QStringLiteral("🌍 支持的语言: ") + describe(supported));

    for (const LocaleCode &candidate : supported) {
        if (sameCodes(candidate, locale)) {
            Log::print(QStringLiteral("🌍 完全匹配: ") + candidate.toString());
            return candidate;
        }
    }
    const QString language = locale.canonicalLanguageCode();
    if (language == QLatin1String("zh")) {
        const QString country = locale.canonicalCountryCode();
        // Either the region or the script is enough: zh_HK counts as traditional without naming a
        // script, and so does zh_Hant with no country.
        const bool traditional = country == QLatin1String("TW") || country == QLatin1String("HK")
                                 || country == QLatin1String("MO") || locale.scriptCode == QLatin1String("Hant");
        for (const LocaleCode &candidate : supported) {
            if (candidate.canonicalLanguageCode() != QLatin1String("zh"))
                continue;
            // Traditional takes the first Chinese entry marked "Hant", anything else the first
            // without a script. If there is none, the search goes on below, where any Chinese
            // entry will do.
            if (traditional ? candidate.scriptCode == QLatin1String("Hant") : candidate.scriptCode.isEmpty()) {
                Log::print(QStringLiteral("🌍 中文匹配: ") + candidate.toString());
                return candidate;
            }
        }
    }
    // The order of the list decides here: pt_PT, with pt_BR as the first Portuguese entry, gets
    // pt_BR.
    for (const LocaleCode &candidate : supported) {
        if (candidate.canonicalLanguageCode() == language) {
            Log::print(QStringLiteral("🌍 语言匹配: ") + candidate.toString());
            return candidate;
        }
    }
    Log::print(QStringLiteral("🌍 无匹配，使用英语"));
    return english;
}

void MyApp::installLocale()
{
    static bool installed = false;
    if (installed)
        return;
    // Set before the work, so a failure further down is not tried again by a later window.
    installed = true;
    const LocaleCode locale = resolveLocale(LocaleCode::fromEnvironment(), AppLocalizations::supportedLocales());
    // A catalogue that fails to load does not stop the start; the font and the toolkit's texts
    // below are still set for the resolved locale.
    try {
        AppLocalizations::setCurrent(locale);
    } catch (...) {
        Log::print(QStringLiteral("🌍 语言加载失败: ") + currentErrorText(std::current_exception()));
    }
    // The theme was applied before the locale was known: its font follows the locale.
    QApplication::setFont(AppTheme::appFont());
    // The toolkit's own texts (standard buttons, context menus of text fields) follow
    // the catalogue.
    const QLocale qtLocale = qtLocaleFor(locale);
    QLocale::setDefault(qtLocale);
    const QString directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // installTranslator does not take ownership, so the application is made the parent and keeps
    // the translator alive; one that loaded nothing is deleted at once.
    auto *translator = new QTranslator(qApp);
    if (translator->load(qtLocale, QStringLiteral("qtbase"), QStringLiteral("_"), directory))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

MyApp::MyApp(AuthProvider *auth, QWidget *parent) : QWidget(parent), m_auth(auth)
{
    // Comes before any child widget is made, so that they are built with the catalogue and the
    // font already chosen.
    installLocale();
    // May remain null when the shared state is missing or has no notifier. The window still opens,
    // but login changes are not followed and the logout action throws.
    if (!m_auth && AppRoot::instance())
        m_auth = AppRoot::instance()->find<AuthProvider>();
    setWindowTitle(QStringLiteral("Velmora"));
    setMinimumSize(720, 520);
    resize(1200, 780);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The home screen's conversation pane.
    if (!PageFactories::has(QStringLiteral("messagesTab")))
        PageFactories::set(QStringLiteral("messagesTab"), [](const QJsonObject &) { return new MessagesTab; });
    m_rootNavigator = new Navigator(&AppRouter::rootNavigatorKey(), this);
    layout->addWidget(m_rootNavigator);

    m_router = AppRouter::createRouter(m_auth, m_rootNavigator, this);
    AppRouter::setCurrent(m_router);

    // The actions are stored outside this window and may be called after the notifier is gone; the
    // QPointer turns that into an error and not a dangling access.
    QPointer<AuthProvider> notifier(m_auth);
    LogoutDialog::Actions actions;
    actions.logout = [notifier]() -> QCoro::Task<bool> {
        if (!notifier)
            throw AppError(QStringLiteral("AuthProvider not found"));
        // The capture is read before the first suspension. A lambda's captures live in the closure
        // and not in the coroutine frame, so notifier must not be used after the co_await.
        QCoro::Task<bool> loggingOut = notifier->logout();
        co_return co_await loggingOut;
    };
    actions.goToLogin = []() { AppRouter::go(QStringLiteral("/login")); };
    LogoutDialog::setDefaultActions(actions);

    if (m_auth)
        connect(m_auth, &AuthProvider::changed, this, &MyApp::onAuthChanged);
    connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
            [](AppLifecycleState state) { Log::print(lifecycleLine(state)); });

    // Storage failures reach the user, not only the log; those raised before the
    // window existed (the settings are read first of all) wait until it shows.
    connect(&StorageAlerts::instance(), &StorageAlerts::alerted, this, &MyApp::showStorageAlerts, Qt::QueuedConnection);
    QTimer::singleShot(0, this, &MyApp::showStorageAlerts);

    m_router->go(QStringLiteral("/"));
    RootNavigator::setCurrent(this);
}

void MyApp::showStorageAlerts()
{
    const QStringList pending = StorageAlerts::instance().takePending();
    // The queued signal and the constructor's zero timer can both lead here for the same alerts; a
    // call that finds none shows nothing.
    if (pending.isEmpty())
        return;
    NoticeOptions options;
    options.text = pending.join(u'\n');
    options.tone = NoticeTone::error;
    options.durationMs = storageAlertDurationMs;
    FloatingNotice::show(this, options);
}

MyApp::~MyApp()
{
    // The comparisons leave a registration alone that another window has made since; clearing it
    // blindly would cut start-up code off from that window.
    if (RootNavigator::current() == this)
        RootNavigator::setCurrent(nullptr);
    if (AppRouter::current() == m_router)
        AppRouter::setCurrent(nullptr);
}

void MyApp::onAuthChanged()
{
    // Navigates only when the redirect now leads elsewhere (login, logout, the end of
    // loading); a notification that leaves the user where they are keeps every page.
    m_router->refresh();
}

void MyApp::showForceUpdateDialog(const VersionCheckResult &result, std::function<void()> onRetry)
{
    // The dialog prefers the navigator's current context and falls back to this window while there
    // is none.
    QWidget *context = AppRouter::rootNavigatorKey().currentContext();
    if (!context)
        context = this;
    ForceUpdateDialogHelper::show(context, result, std::move(onRetry));
}

void MyApp::replaceWithShareStatusScreen()
{
    // Needs no null check: the navigator is created in the constructor before the window registers
    // itself as RootNavigator.
    m_rootNavigator->pushReplacement(new ShareStatusScreenSimple);
}

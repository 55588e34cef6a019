/*
 * Keeps one pane in step with the group list model's current group. rebuild() runs during
 * construction, on each model change and whenever m_state starts or finishes a load, and it
 * settles whether the placeholder, the open chat screen or a new one is shown. conversationFor()
 * turns the group into the record that the chat screen is built from or updated with, taking the
 * device part from summarize(). The filter state lives in the pane, not in the chat screen, so it
 * outlasts a change of group.
 */
#include "screens/MessagesTab.h"

#include "l10n/AppLocalizations.h"
#include "models/GroupListModel.h"
#include "screens/ChatScreen.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "widgets/CenteredPlaceholder.h"

#include <QEasingCurve>
#include <QJsonArray>
#include <QPainter>
#include <QStackedLayout>
#include <QVariantAnimation>

namespace {

// The fade-in drawn over the pane: the ground behind the pane laid over its content,
// clear as the content comes in. The content paints as it always does, straight to
// the window, instead of into a picture of the whole pane blended anew each frame.
class FadeVeil : public QWidget
{
public:
    explicit FadeVeil(QWidget *pane) : QWidget(pane)
    {
        setObjectName(QStringLiteral("fadeVeil"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(pane->rect());
    }
    void setContentOpacity(double opacity)
    {
        m_opacity = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // What shows through where the pane is clear: the window's ground beneath it.
        const QWidget *ground = parentWidget()->parentWidget();
        QColor colour = (ground ? ground : parentWidget())->palette().color(QPalette::Window);
        // Opacity and alpha run opposite ways: at a content opacity of 0.25 the veil still covers
        // with an alpha of 0.75, and at 1 it is clear.
        colour.setAlphaF(float(std::clamp(1.0 - m_opacity, 0.0, 1.0)));
        QPainter(this).fillRect(rect(), colour);
    }

private:
    double m_opacity = 0;
};

} // namespace

MessagesTab::MessagesTab(GroupListModel *groups, QWidget *parent)
    : MessagesTab(groups, MessagesTabState::Backend{}, parent)
{
}

MessagesTab::MessagesTab(GroupListModel *groups, MessagesTabState::Backend backend, QWidget *parent)
    : QWidget(parent), m_groups(groups)
{
    if (!m_groups)
        m_groups = GroupListModel::forSharedState(this);
    // A Backend without a currentGroup function stands for "use the live one", which is how the
    // shorter constructor asks for it. The live backend is made from m_groups, so the model has to
    // be settled first.
    if (!backend.currentGroup)
        backend = MessagesTabState::Backend::live(m_groups);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_placeholder = buildPlaceholder();
    m_stack->addWidget(m_placeholder);
    if (m_groups)
        connect(m_groups, &GroupListModel::changed, this, &MessagesTab::rebuild);
    rebuild();

    // The fade runs once, when the pane first shows; later content appears at once.
    auto *veil = new FadeVeil(this);
    m_fade = veil;
    auto *entrance = new QVariantAnimation(this);
    entrance->setDuration(600);
    entrance->setStartValue(0.0);
    entrance->setEndValue(1.0);
    entrance->setEasingCurve(QEasingCurve::OutCubic);
    connect(entrance, &QVariantAnimation::valueChanged, veil,
            [veil](const QVariant &value) { veil->setContentOpacity(value.toDouble()); });
    // The veil goes away with the animation. m_fade is a QPointer and turns null then, which is
    // what stops rebuild() and resizeEvent() from touching it.
    connect(entrance, &QVariantAnimation::finished, veil, &QObject::deleteLater);

    m_state = new MessagesTabState(std::move(backend), this);
    connect(m_state, &MessagesTabState::loadStarted, this, &MessagesTab::rebuild);
    connect(m_state, &MessagesTabState::loadFinished, this, &MessagesTab::rebuild);
    // Both signals are connected before initState(), so a load that starts inside that call
    // already reaches rebuild().
    m_state->initState();
    entrance->start(QAbstractAnimation::DeleteWhenStopped);
}

MessagesTab::~MessagesTab()
{
    // Child objects are deleted later, by the base class destructor, so the state still exists
    // here and can be told to stop while this pane is whole.
    if (m_state)
        m_state->dispose();
}

// One pass collects three flags. An iPhone wins over a computer wherever the two stand in the
// list; with neither, as with an empty list, the group avatar stays. One online device is enough,
// and only a JSON true counts: a missing field or the number 1 does not.
MessagesTab::DevicesSummary MessagesTab::summarize(const QJsonArray &devices)
{
    bool anyIphone = false;
    bool anyComputer = false;
    bool online = false;
    for (const QJsonValue &value : devices) {
        const QJsonObject device = value.toObject();
        const QString type = device.value(QStringLiteral("type")).toString();
        anyIphone = anyIphone || type.contains(QLatin1String("iPhone"));
        anyComputer = anyComputer || type.contains(QStringLiteral("电脑"));
        online = online || device.value(QStringLiteral("isOnline")) == QJsonValue(true);
    }
    QString avatar = QStringLiteral("👥");
    if (anyIphone)
        avatar = QStringLiteral("📱");
    else if (anyComputer)
        avatar = QStringLiteral("💻");
    return DevicesSummary{devices, avatar, online};
}

// known is both input and result: it is refreshed in place when the device list differs and reused
// otherwise. The rest is built anew on each call, so lastTime is the moment of the call and not
// that of a message. Only a list of exactly one device counts as the user alone; an empty one is
// worded with devicesCount(0).
ConversationRecord MessagesTab::conversationFor(const GroupRecord &group, std::optional<DevicesSummary> &known)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    const QJsonArray devices = group.value(QStringLiteral("devices")).toArray();
    // The notifier hands on the list it holds, so an unchanged one is mostly shared
    // and compares at once.
    if (!known || known->devices != devices)
        known = summarize(devices);
    const QString name = group.value(QStringLiteral("name")).toString();
    const bool alone = devices.size() == 1;
    return ConversationRecord{
        {QStringLiteral("id"), QStringLiteral("group_") + idText(group.value(QStringLiteral("id")))},
        {QStringLiteral("type"), QStringLiteral("group")},
        {QStringLiteral("title"), name.isEmpty() ? l10n.groups() : name},
        {QStringLiteral("subtitle"), alone ? l10n.onlyMyself() : l10n.devicesCount(int(devices.size()))},
        {QStringLiteral("avatar"), known->avatar},
        {QStringLiteral("lastMessage"), alone ? l10n.velmora() : l10n.clickToStartGroupChat()},
        {QStringLiteral("lastTime"), IsoTime::nowLocalIso()},
        {QStringLiteral("unreadCount"), 0},
        {QStringLiteral("isOnline"), known->online},
        {QStringLiteral("groupData"), group},
    };
}

void MessagesTab::rebuild()
{
    const std::optional<GroupRecord> group = m_groups ? m_groups->currentGroup() : std::nullopt;
    // With a group the key holds at least "chat_", so an empty key means that there is no current
    // group and nothing else.
    const QString key = group ? QStringLiteral("chat_") + idText(group->value(QStringLiteral("id"))) : QString();
    if (key.isEmpty()) {
        m_stack->setCurrentWidget(m_placeholder);
        if (m_chatScreen)
            m_chatScreen->deleteLater();
        // Cleared at once: deletion is deferred, and until it runs the QPointer would still lead
        // chatScreen() and applyFilterState() to the outgoing screen.
        m_chatScreen = nullptr;
        m_chatKey.clear();
        return;
    }
    if (m_chatScreen && key == m_chatKey) {
        m_chatScreen->state()->setConversation(conversationFor(*group, m_devicesSummary));
        return;
    }
    if (m_chatScreen) {
        // Taken out of the stack by hand, because the new screen is added before the deferred
        // deletion of the old one runs.
        m_stack->removeWidget(m_chatScreen);
        m_chatScreen->deleteLater();
    }
    m_chatKey = key;
    m_chatScreen = new ChatScreen(conversationFor(*group, m_devicesSummary), this);
    m_chatScreen->setObjectName(key);
    connect(m_chatScreen, &ChatScreen::filterChanged, this, &MessagesTab::filterChanged);
    connect(m_chatScreen, &ChatScreen::filterPanelCloseRequested, this, &MessagesTab::filterPanelCloseRequested);
    connect(m_chatScreen, &ChatScreen::filterPanelToggleRequested, this, &MessagesTab::filterPanelToggleRequested);
    // The new screen gets the stored filter before it is shown, so it does not appear unfiltered
    // first.
    applyFilterState();
    m_stack->addWidget(m_chatScreen);
    m_stack->setCurrentWidget(m_chatScreen);
    // The new screen was created after the veil and would lie above it, so the veil is brought
    // back to the top while the fade still runs.
    if (m_fade)
        m_fade->raise();
}

void MessagesTab::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The veil is a plain child in no layout, so nothing else would resize it with the pane.
    if (m_fade)
        m_fade->setGeometry(rect());
}

QWidget *MessagesTab::buildPlaceholder()
{
    const AppLocalizations &l10n = AppLocalizations::current();
    return buildCenteredPlaceholder(this, QStringLiteral("group"), 64, l10n.pleaseSelectGroup(),
                                    l10n.clickGroupSelectorHint());
}

void MessagesTab::setFilterState(std::optional<MessageFilterParams> params, bool showPanel)
{
    m_filterParams = std::move(params);
    m_showFilterPanel = showPanel;
    applyFilterState();
}

// Reached from two sides: setFilterState() when the filter changes and rebuild() when the screen
// does. Without a screen the values wait in the members.
void MessagesTab::applyFilterState()
{
    if (!m_chatScreen)
        return;
    m_chatScreen->setFilterParams(m_filterParams);
    m_chatScreen->setShowFilterPanel(m_showFilterPanel);
}

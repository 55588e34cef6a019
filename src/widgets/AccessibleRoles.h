#pragma once

class QWidget;

// Roles that screen readers need and that plain widgets do not carry: the in-window
// dialogs present themselves as dialogs, floating notices and live announcements
// (LiveAnnouncer) as alerts, scroll areas keep their children while their scroll bars
// show and hide (ScrollArea). Installed once, on first use, by the widgets that need it.
namespace AccessibleRoles {

void ensureInstalled();

// Announces a notice that has just appeared (an alert event).
void announceAlert(QWidget *widget);

} // namespace AccessibleRoles

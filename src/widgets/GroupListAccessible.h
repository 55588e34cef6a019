#pragma once

// The group list as screen readers read it: a list named "群组" whose items are the
// groups' rows, in the list's order. Each row is a check box named after its group,
// checked for the current group, with the device count as its description and as a
// label inside it (beside the name, as a reader walking the row finds them). Its
// "Toggle" chooses the group as a click does; on the current group it changes nothing.
// The current group's management button follows the rows.
//
// Items exist only for the rows a reader asked about, and go with their rows.
namespace GroupListAccessible {

// Installs the interface for GroupListView (once; later calls do nothing).
void ensureInstalled();

} // namespace GroupListAccessible

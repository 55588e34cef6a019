#pragma once

// The message list as screen readers read it: a list whose items are the messages, in
// the list's order, each named by what a sighted reader sees of it
// (MessageListView::rowDescription: the sender, the file and its state, the text, the
// time), with the list's count as its number of items. An item is focused while it is
// the list's current message and the list has the focus; its "ShowMenu" action opens
// the message's action menu, as the context menu key does. The list's own child
// widgets (the placeholder of an empty conversation, the filter button over it, the
// announcer) follow the messages.
//
// Items exist only for the messages a reader asked about, and go with their rows.
namespace MessageListAccessible {

// Installs the interface for MessageListView (once; later calls do nothing).
void ensureInstalled();

} // namespace MessageListAccessible

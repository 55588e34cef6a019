#pragma once

// What the desktop's share sheet did with what it was handed, so that the notice after
// a share says what happened (or nothing, when nothing was shared).
enum class ShareOutcome {
    dismissed,    // closed without a choice: nothing was shared
    copied,       // the text, or the files' paths, went to the clipboard
    folderOpened, // the folder holding the file opened in the file manager
    mailed,       // handed to a new mail of the desktop's mail program
};

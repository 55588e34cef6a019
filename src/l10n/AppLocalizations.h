/*
 * Declares how screens get their wording: static functions choose one catalogue for the whole
 * process, and member operations answer texts from it. A screen takes a reference from of() or
 * current() and calls the operation for its message, which reads the text table bound when the
 * catalogue was constructed. Subclasses name their locale and pass the base class the name of
 * their data. setCurrent() affects later calls of current(), not references already taken, so a
 * screen has to fetch the catalogue again and set its labels anew to show another language.
 */
#pragma once

#include "l10n/LocaleCode.h"

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <memory>

// A declaration is enough, since of() takes only a pointer and does not look into the object.
class QObject;
// Only a pointer to it is held here, so files that include this header need not be rebuilt when
// the text table's layout changes.
class CatalogueTexts;
// The fixed underlying type is what allows the enum to be declared without its enumerators. It
// must match the type in the full definition, or the two declarations conflict.
enum class CatalogueKey : int;

// The message catalogue: one constant text operation per message key, in eight
// locales (the classes AppLocalizationsDe, En, Es, Fr, Ja, Zh, ZhCn, ZhHant).
//
// Getting the catalogue in a screen:
//     const AppLocalizations &l10n = AppLocalizations::of(this);
//     label->setText(l10n.deviceRegistrationFailed());
//     notice(l10n.sendFailed(errorText));
// of() and current() answer the catalogue of the locale in force. The application
// object chooses that locale once (from the system locale, falling back to "en")
// and installs it with setCurrent(); until then English is in force. Installed
// catalogues live for the whole run, so a reference from current() stays valid
// after the locale changes; it just keeps the texts of the locale it came from.
//
// Texts with arguments join the pieces and the arguments by plain concatenation:
// an argument is inserted unchanged (even one holding "%1" or "{1}"), integers as
// plain decimal digits, and the same wording serves every count.
//
// The key "delete" is a C++ keyword; its operation is delete_(). The texts live
// in src/l10n/data/<locale>.json (see src/l10n/README.md).
class AppLocalizations
{
    // Gives the class a meta-object without making it a QObject, so the Q_INVOKABLE operations can
    // be found and called by name. There are no signals, so a change of locale is not announced
    // from here.
    Q_GADGET

public:
    // Virtual because catalogues are owned and destroyed through pointers to this base class, as
    // in the result of lookupAppLocalizations().
    virtual ~AppLocalizations();
    // Screens hold catalogues by reference, and a copy would be a second object outside the
    // installed table. Deleting the copy operations also keeps the compiler from supplying move
    // operations.
    AppLocalizations(const AppLocalizations &) = delete;
    AppLocalizations &operator=(const AppLocalizations &) = delete;

    // "de", "en", "es", "fr", "ja", "zh", "zh_CN" or "zh_Hant".
    virtual QString localeName() const = 0;

    // The catalogue of the locale in force. The catalogue is one per process, so the
    // context only documents where the text is shown.
    static const AppLocalizations &of(const QObject *context);
    // Returns a reference rather than a pointer because there is always an answer: the first call
    // installs English if no locale was set.
    static const AppLocalizations &current();
    // Makes the locale in force the one lookupAppLocalizations() picks for the given
    // locale; throws AppError for a locale no class serves (nothing changes then).
    static void setCurrent(const LocaleCode &locale);

    // "de", "en", "es", "fr", "ja", "zh", "zh" with country "CN", "zh" with script
    // "Hant", in this order.
    static QList<LocaleCode> supportedLocales();

    // Every message key, and a key's text as the data file holds it ("{1}" and "{2}"
    // where the arguments go); empty for an unknown key. For checks and tools, not
    // for screens.
    static QStringList messageKeys();
    // Looks the key up by its name at run time, so a misspelled key gives an empty string, while a
    // misspelled operation does not compile. The text is that of this catalogue, which need not be
    // the one in force.
    QString pattern(const QString &key) const;

    // Operations without parameters, from here on, have no hand-written bodies; a macro in the
    // source file defines them from the list of fixed keys. Those with parameters are written out
    // one by one, so a new one needs its own body.
    Q_INVOKABLE QString about() const;
    Q_INVOKABLE QString actionCopy() const;
    Q_INVOKABLE QString addDescriptionText() const;
    Q_INVOKABLE QString all() const;
    Q_INVOKABLE QString appDescription() const;
    Q_INVOKABLE QString appName() const;
    Q_INVOKABLE QString appSlogan() const;
    Q_INVOKABLE QString appTitle() const;
    // The text comes from the catalogue like the others; it is not read from the running program.
    Q_INVOKABLE QString appVersion() const;
    Q_INVOKABLE QString audio() const;
    Q_INVOKABLE QString batchDelete() const;
    // The error is put into the sentence as it stands, so its language is whatever the caller
    // passes.
    Q_INVOKABLE QString batchDeleteFailedWithError(const QString &error) const;
    Q_INVOKABLE QString batchDeleteReason() const;
    // The count becomes plain digits, and the wording does not change with it: 1 and 5 give the
    // same sentence around a different number.
    Q_INVOKABLE QString batchDeleteSuccess(int count) const;
    Q_INVOKABLE QString cameraUnavailable() const;
    Q_INVOKABLE QString cameraUnavailableSwitchedToInput() const;
    Q_INVOKABLE QString cancel() const;
    Q_INVOKABLE QString cancelDownload() const;
    Q_INVOKABLE QString cancelUpload() const;
    Q_INVOKABLE QString cannotOpenFile() const;
    // Takes a size that is already formatted, as a string. Units and rounding are up to the
    // caller, here and in the other operations with a size parameter.
    Q_INVOKABLE QString chatData(const QString &size) const;
    Q_INVOKABLE QString clearDeduplicationRecords() const;
    Q_INVOKABLE QString clickGroupSelectorHint() const;
    Q_INVOKABLE QString clickToStartChat() const;
    Q_INVOKABLE QString clickToStartGroupChat() const;
    // The text goes in whole; a long clipboard has to be shortened before the call.
    Q_INVOKABLE QString clipboardContent(const QString &text) const;
    Q_INVOKABLE QString close() const;
    Q_INVOKABLE QString confirm() const;
    Q_INVOKABLE QString confirmBatchDelete(int count) const;
    Q_INVOKABLE QString confirmCancel() const;
    Q_INVOKABLE QString confirmCancelDownload() const;
    Q_INVOKABLE QString confirmCancelUpload() const;
    Q_INVOKABLE QString confirmDeleteSingleMessage() const;
    Q_INVOKABLE QString confirmLeaveGroup() const;
    Q_INVOKABLE QString confirmRemoveDevice() const;
    Q_INVOKABLE QString connected() const;
    Q_INVOKABLE QString connecting() const;
    Q_INVOKABLE QString connectionDebugMenu() const;
    Q_INVOKABLE QString connectionFailed() const;
    Q_INVOKABLE QString connectionTest() const;
    Q_INVOKABLE QString connectionTestResult() const;
    Q_INVOKABLE QString contentSentToGroup() const;
    Q_INVOKABLE QString contextMenuCopy() const;
    Q_INVOKABLE QString continueTransfer() const;
    Q_INVOKABLE QString continueWaiting() const;
    Q_INVOKABLE QString copiedToClipboard() const;
    Q_INVOKABLE QString copyFilePathFailed() const;
    Q_INVOKABLE QString createdOn() const;
    Q_INVOKABLE QString createGroup() const;
    Q_INVOKABLE QString createGroupFailed() const;
    Q_INVOKABLE QString currentDevice() const;
    Q_INVOKABLE QString currentVersion() const;
    Q_INVOKABLE QString debugInfoTitle() const;
    Q_INVOKABLE QString deduplicationDiagnostics() const;
    // The enumerator carries the same trailing underscore, because the macro that defines this
    // operation uses one name for both.
    Q_INVOKABLE QString delete_() const;
    Q_INVOKABLE QString deleteFailedWithError(const QString &error) const;
    Q_INVOKABLE QString deleteMessageConfirm() const;
    Q_INVOKABLE QString deleteMessageTitle() const;
    Q_INVOKABLE QString deleteSelected() const;
    Q_INVOKABLE QString desktopCameraUnstableTip() const;
    Q_INVOKABLE QString desktopInputModeRecommended() const;
    Q_INVOKABLE QString details() const;
    Q_INVOKABLE QString deviceConnected() const;
    // Not the singular partner of devicesCount(): the two are separate keys, each takes any count,
    // and neither picks a form by number.
    Q_INVOKABLE QString deviceCount(int count) const;
    Q_INVOKABLE QString deviceGroup() const;
    // Answers a catalogue text, not the identifier of this device. The same holds for deviceName()
    // and groupName(), which take no argument and know nothing of a particular device or group.
    Q_INVOKABLE QString deviceId() const;
    Q_INVOKABLE QString deviceInfo() const;
    Q_INVOKABLE QString deviceList() const;
    Q_INVOKABLE QString deviceName() const;
    // The platform comes first and the model second. Both are strings, so a swapped call compiles
    // and shows the values in each other's place.
    Q_INVOKABLE QString devicePlatform(const QString &platform, const QString &model) const;
    Q_INVOKABLE QString deviceRegistration() const;
    Q_INVOKABLE QString deviceRegistrationFailed() const;
    Q_INVOKABLE QString deviceRemoved() const;
    Q_INVOKABLE QString devicesCount(int count) const;
    Q_INVOKABLE QString deviceType() const;
    Q_INVOKABLE QString disconnected() const;
    Q_INVOKABLE QString document() const;
    Q_INVOKABLE QString download() const;
    Q_INVOKABLE QString downloadCancelled() const;
    Q_INVOKABLE QString downloadDesktopApps() const;
    Q_INVOKABLE QString downloadDesktopAppsSubtitle() const;
    Q_INVOKABLE QString downloadErrorDetails() const;
    Q_INVOKABLE QString downloadFailed() const;
    Q_INVOKABLE QString downloading() const;
    Q_INVOKABLE QString empty() const;
    Q_INVOKABLE QString enterGroupCode() const;
    Q_INVOKABLE QString enterInviteCodeHint() const;
    Q_INVOKABLE QString enterJoinCode() const;
    Q_INVOKABLE QString enterNewGroupName() const;
    Q_INVOKABLE QString error() const;
    Q_INVOKABLE QString file() const;
    Q_INVOKABLE QString fileCache(const QString &size) const;
    Q_INVOKABLE QString fileCacheStats() const;
    // Carries a reason, unlike downloadFailed(), which is a complete text of its own and has no
    // place for one.
    Q_INVOKABLE QString fileDownloadFailed(const QString &reason) const;
    Q_INVOKABLE QString fileLoading() const;
    Q_INVOKABLE QString fileLoadingContent() const;
    Q_INVOKABLE QString fileNotExists() const;
    Q_INVOKABLE QString fileNotExistsOrDownloading() const;
    Q_INVOKABLE QString fileNotExistsOrExpired() const;
    Q_INVOKABLE QString filePathCopied() const;
    Q_INVOKABLE QString fileProcessingFailed(const QString &error) const;
    Q_INVOKABLE QString filesSelected(int count) const;
    // Two integers in a fixed order, sent before failed: for 4 sent and 2 failed, call it with (4,
    // 2). The second is the number of failures, not the total.
    Q_INVOKABLE QString filesSelectedWithErrors(int sentCount, int failedCount) const;
    Q_INVOKABLE QString filesSentSuccessfully(int count) const;
    // The name comes before the size, and both are strings. fileTooLargeToSend() is a separate key
    // that takes the size alone.
    Q_INVOKABLE QString fileTooLarge(const QString &fileName, const QString &fileSize) const;
    Q_INVOKABLE QString fileTooLargeToSend(const QString &fileSize) const;
    Q_INVOKABLE QString filterActive() const;
    Q_INVOKABLE QString filterInactive() const;
    Q_INVOKABLE QString flashlight() const;
    Q_INVOKABLE QString forcedCleanupComplete() const;
    // Like its neighbours, this only returns wording; calling it logs nobody out.
    Q_INVOKABLE QString forceLogout() const;
    Q_INVOKABLE QString forceReconnectWebSocket() const;
    Q_INVOKABLE QString forceUpdateRequired() const;
    Q_INVOKABLE QString forceUpdateWarning() const;
    Q_INVOKABLE QString getDebugInfoFailed(const QString &error) const;
    Q_INVOKABLE QString groupCreatedSuccessfully(const QString &name) const;
    Q_INVOKABLE QString groupDescriptionHint() const;
    Q_INVOKABLE QString groupDescriptionOptional() const;
    Q_INVOKABLE QString groupInfoUpdated() const;
    Q_INVOKABLE QString groupManagement() const;
    Q_INVOKABLE QString groupMembers() const;
    Q_INVOKABLE QString groupName() const;
    Q_INVOKABLE QString groupNameHint() const;
    Q_INVOKABLE QString groupOwner() const;
    // A different key from renameFailed(), so editing the text of one in a data file leaves the
    // other as it was.
    Q_INVOKABLE QString groupRenameFailed() const;
    Q_INVOKABLE QString groupRenameSuccess() const;
    Q_INVOKABLE QString groups() const;
    Q_INVOKABLE QString image() const;
    Q_INVOKABLE QString inputMessageHintDesktop() const;
    Q_INVOKABLE QString interfaceMessages(int count) const;
    Q_INVOKABLE QString invalidFiles(int count) const;
    Q_INVOKABLE QString inviteCodeLengthError() const;
    Q_INVOKABLE QString inviteCodePlaceholder() const;
    Q_INVOKABLE QString join() const;
    Q_INVOKABLE QString joinCodeHint() const;
    Q_INVOKABLE QString joinFailed() const;
    Q_INVOKABLE QString joinGroup() const;
    Q_INVOKABLE QString joinGroupFailed() const;
    Q_INVOKABLE QString joinGroupFailedGeneric() const;
    Q_INVOKABLE QString joinGroupSuccess() const;
    Q_INVOKABLE QString joinGroupSuccessExclamation() const;
    Q_INVOKABLE QString joiningGroup() const;
    // Expects the elapsed minutes already worked out, not a point in time.
    Q_INVOKABLE QString lastMessageReceived(int minutes) const;
    Q_INVOKABLE QString later() const;
    Q_INVOKABLE QString latestVersion() const;
    Q_INVOKABLE QString leaveGroup() const;
    Q_INVOKABLE QString leaveGroupFailed() const;
    Q_INVOKABLE QString leaveGroupSuccess() const;
    Q_INVOKABLE QString loadDevicesFailed() const;
    Q_INVOKABLE QString loadGroupInfoFailed() const;
    Q_INVOKABLE QString loading() const;
    Q_INVOKABLE QString loggingOut() const;
    Q_INVOKABLE QString logout() const;
    Q_INVOKABLE QString logoutConfirm() const;
    Q_INVOKABLE QString logoutError() const;
    Q_INVOKABLE QString logoutFailed() const;
    Q_INVOKABLE QString logoutFailedContent() const;
    Q_INVOKABLE QString logoutFromCurrentDevice() const;
    Q_INVOKABLE QString logoutSuccess() const;
    Q_INVOKABLE QString manualInput() const;
    Q_INVOKABLE QString memoryData(const QString &size) const;
    Q_INVOKABLE QString messageContentAddedToInput() const;
    Q_INVOKABLE QString messageDeleted() const;
    Q_INVOKABLE QString messageFilter() const;
    // Separate from messageRecalledText(); each has its own entry in the data files.
    Q_INVOKABLE QString messageRecalled() const;
    Q_INVOKABLE QString messageRecalledText() const;
    Q_INVOKABLE QString messageShare() const;
    Q_INVOKABLE QString messageSyncFailed(const QString &error) const;
    Q_INVOKABLE QString messageType() const;
    // A plain text without a number. Where a sentence needs the figure inside it, the wording
    // belongs in a key with an argument, since word order differs between languages.
    Q_INVOKABLE QString minutes() const;
    Q_INVOKABLE QString myself() const;
    Q_INVOKABLE QString networkDiagnostic() const;
    Q_INVOKABLE QString noContentToShare() const;
    Q_INVOKABLE QString noDevices() const;
    Q_INVOKABLE QString noDevicesToDisplay() const;
    Q_INVOKABLE QString noFilesToSend() const;
    Q_INVOKABLE QString noGroupsHint() const;
    Q_INVOKABLE QString noGroupsMessage() const;
    Q_INVOKABLE QString noMediaFilesFound() const;
    Q_INVOKABLE QString noPermissionToDownload() const;
    Q_INVOKABLE QString ok() const;
    Q_INVOKABLE QString onlyMyself() const;
    Q_INVOKABLE QString openFileFailed() const;
    Q_INVOKABLE QString openFileLocation() const;
    Q_INVOKABLE QString openingAppStore() const;
    Q_INVOKABLE QString operationFailed(const QString &error) const;
    Q_INVOKABLE QString pasteFailed(const QString &error) const;
    Q_INVOKABLE QString pathError(const QString &path) const;
    Q_INVOKABLE QString permanentStorageDirectory() const;
    Q_INVOKABLE QString photoSent() const;
    Q_INVOKABLE QString placeQRInFrame() const;
    Q_INVOKABLE QString placeQRInScanFrame() const;
    Q_INVOKABLE QString pleaseEnterGroupName() const;
    Q_INVOKABLE QString pleaseEnterInviteCode() const;
    Q_INVOKABLE QString pleaseSelectGroup() const;
    Q_INVOKABLE QString pleaseTryAgainLater() const;
    Q_INVOKABLE QString preparingFile(const QString &fileName) const;
    Q_INVOKABLE QString preparingToSendFiles() const;
    // Takes how many ids there are, not the ids themselves. It shares its name with a preference
    // key but does not read the preferences store.
    Q_INVOKABLE QString processedMessageIds(int count) const;
    Q_INVOKABLE QString processing() const;
    Q_INVOKABLE QString queuing() const;
    Q_INVOKABLE QString recall() const;
    Q_INVOKABLE QString recallMessage() const;
    Q_INVOKABLE QString reconnecting() const;
    Q_INVOKABLE QString redownload() const;
    Q_INVOKABLE QString redownloadingFile(const QString &fileName) const;
    Q_INVOKABLE QString refreshFailed(const QString &error) const;
    Q_INVOKABLE QString refreshTooltip() const;
    Q_INVOKABLE QString registerDevice() const;
    Q_INVOKABLE QString registering() const;
    Q_INVOKABLE QString removeDevice() const;
    Q_INVOKABLE QString removeDeviceFeatureComingSoon() const;
    Q_INVOKABLE QString renameFailed() const;
    Q_INVOKABLE QString renameGroup() const;
    Q_INVOKABLE QString renamingGroup() const;
    Q_INVOKABLE QString retried() const;
    Q_INVOKABLE QString retry() const;
    Q_INVOKABLE QString savedToGallery() const;
    // Passing an empty error is accepted and leaves the surrounding sentence with nothing in that
    // place.
    Q_INVOKABLE QString saveFailed(const QString &error) const;
    Q_INVOKABLE QString saveFeatureNotImplemented() const;
    Q_INVOKABLE QString saveToGallery() const;
    Q_INVOKABLE QString saveToGalleryFailed(const QString &error) const;
    Q_INVOKABLE QString saveToLocal() const;
    Q_INVOKABLE QString scanQRCode() const;
    Q_INVOKABLE QString searchMessagesOrFiles() const;
    Q_INVOKABLE QString selectedMessages(int count) const;
    Q_INVOKABLE QString selectFileFailed(const QString &error) const;
    Q_INVOKABLE QString selectFileType() const;
    Q_INVOKABLE QString sendFailed(const QString &error) const;
    Q_INVOKABLE QString sendFileFailed() const;
    Q_INVOKABLE QString sendMessageOrFileToStart() const;
    Q_INVOKABLE QString settings() const;
    Q_INVOKABLE QString share() const;
    Q_INVOKABLE QString shareException() const;
    Q_INVOKABLE QString shareFailed() const;
    Q_INVOKABLE QString shareSuccess() const;
    Q_INVOKABLE QString startConversation() const;
    Q_INVOKABLE QString startingCamera() const;
    Q_INVOKABLE QString storageUsage() const;
    Q_INVOKABLE QString success() const;
    Q_INVOKABLE QString switchToInput() const;
    Q_INVOKABLE QString switchToInputModeOrCheckPermissions() const;
    Q_INVOKABLE QString syncDeviceStatus() const;
    Q_INVOKABLE QString syncMessages() const;
    Q_INVOKABLE QString takePhoto() const;
    Q_INVOKABLE QString takePhotoFailed(const QString &error) const;
    Q_INVOKABLE QString text() const;
    Q_INVOKABLE QString textSent() const;
    Q_INVOKABLE QString textShownInPart() const;
    Q_INVOKABLE QString textShared() const;
    Q_INVOKABLE QString timeElapsed() const;
    Q_INVOKABLE QString times() const;
    Q_INVOKABLE QString timestampRecords(int count) const;
    // Takes an integer, while totalSize() below takes finished text: the count is turned into
    // digits here, the size is not.
    Q_INVOKABLE QString totalFiles(int count) const;
    Q_INVOKABLE QString totalSize(const QString &size) const;
    Q_INVOKABLE QString unknown() const;
    Q_INVOKABLE QString unknownDate() const;
    Q_INVOKABLE QString unknownDevice() const;
    Q_INVOKABLE QString unknownPlatform() const;
    Q_INVOKABLE QString unnamedDevice() const;
    Q_INVOKABLE QString unnamedGroup() const;
    Q_INVOKABLE QString updateAvailable() const;
    Q_INVOKABLE QString updateDescription() const;
    Q_INVOKABLE QString updateFailed() const;
    Q_INVOKABLE QString updateFailedMessage() const;
    Q_INVOKABLE QString updateNow() const;
    Q_INVOKABLE QString upload() const;
    Q_INVOKABLE QString uploadCancelled() const;
    Q_INVOKABLE QString userData(const QString &size) const;
    Q_INVOKABLE QString validFiles(int count) const;
    Q_INVOKABLE QString velmora() const;
    Q_INVOKABLE QString version() const;
    Q_INVOKABLE QString video() const;
    Q_INVOKABLE QString websocketConnected() const;
    // The state is a string from the caller, not a code that gets translated here; connected() and
    // disconnected() offer translated words for two such states.
    Q_INVOKABLE QString websocketConnectionStatus(const QString &state) const;
    Q_INVOKABLE QString websocketDisconnected() const;

protected:
    // Protected, so only the locale classes can build a catalogue. The data name selects the text
    // table once, at construction, and is independent of what localeName() returns.
    explicit AppLocalizations(const QString &dataName);

private:
    // For keys without arguments: returns the stored pattern with nothing filled in, so a text
    // containing "{1}" would show it literally.
    QString fixedText(CatalogueKey key) const;
    // For keys with one or two arguments, both already text. The default lets one-argument
    // operations leave out the second.
    QString filledText(CatalogueKey key, const QString &first, const QString &second = QString()) const;

    // Borrowed, not owned: it is the address of a table obtained by reference in the constructor,
    // so it is not null and the destructor does not delete it.
    const CatalogueTexts *m_texts;
};

// A new catalogue of the class that serves the locale: "zh" with script "Hant"
// gives Traditional Chinese, "zh" with country "CN" the Simplified Chinese for
// China, otherwise the language alone decides. Throws AppError for any other
// language, naming the locale ("pt_BR").
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const LocaleCode &locale);

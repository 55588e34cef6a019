/*
 * Turns two macro lists of message keys into the enumeration CatalogueKey, the constant
 * catalogueKeyCount and, through catalogueKeyName(), the matching name strings. A list applies the
 * macro it is given to each of its entries, so whoever expands it decides what an entry becomes:
 * here an enumerator, in CatalogueTexts.cpp a quoted name. Both places expand the fixed list first
 * and the argument list second. That shared order lets the value of an enumerator serve as the
 * index into the name table and into the entries of CatalogueTexts.
 */
#pragma once

// Every message key of the catalogue, in one place, so that the key enumeration and
// the table of key names cannot drift apart. Fixed texts are listed as
// X(member, key): the key "delete" is a C++ keyword, so its operation is delete_().
// Keys with arguments are listed as X(key) and have hand-written operations.
#define VELMORA_FIXED_CATALOGUE_KEYS(X) \
    X(about, about) \
    X(actionCopy, actionCopy) \
    X(addDescriptionText, addDescriptionText) \
    X(all, all) \
    X(appDescription, appDescription) \
    X(appName, appName) \
    X(appSlogan, appSlogan) \
    X(appTitle, appTitle) \
    X(appVersion, appVersion) \
    X(audio, audio) \
    X(batchDelete, batchDelete) \
    X(batchDeleteReason, batchDeleteReason) \
    X(cameraUnavailable, cameraUnavailable) \
    X(cameraUnavailableSwitchedToInput, cameraUnavailableSwitchedToInput) \
    X(cancel, cancel) \
    X(cancelDownload, cancelDownload) \
    X(cancelUpload, cancelUpload) \
    X(cannotOpenFile, cannotOpenFile) \
    X(clearDeduplicationRecords, clearDeduplicationRecords) \
    X(clickGroupSelectorHint, clickGroupSelectorHint) \
    X(clickToStartChat, clickToStartChat) \
    X(clickToStartGroupChat, clickToStartGroupChat) \
    X(close, close) \
    X(confirm, confirm) \
    X(confirmCancel, confirmCancel) \
    X(confirmCancelDownload, confirmCancelDownload) \
    X(confirmCancelUpload, confirmCancelUpload) \
    X(confirmDeleteSingleMessage, confirmDeleteSingleMessage) \
    X(confirmLeaveGroup, confirmLeaveGroup) \
    X(confirmRemoveDevice, confirmRemoveDevice) \
    X(connected, connected) \
    X(connecting, connecting) \
    X(connectionDebugMenu, connectionDebugMenu) \
    X(connectionFailed, connectionFailed) \
    X(connectionTest, connectionTest) \
    X(connectionTestResult, connectionTestResult) \
    X(contentSentToGroup, contentSentToGroup) \
    X(contextMenuCopy, contextMenuCopy) \
    X(continueTransfer, continueTransfer) \
    X(continueWaiting, continueWaiting) \
    X(copiedToClipboard, copiedToClipboard) \
    X(copyFilePathFailed, copyFilePathFailed) \
    X(createdOn, createdOn) \
    X(createGroup, createGroup) \
    X(createGroupFailed, createGroupFailed) \
    X(currentDevice, currentDevice) \
    X(currentVersion, currentVersion) \
    X(debugInfoTitle, debugInfoTitle) \
    X(deduplicationDiagnostics, deduplicationDiagnostics) \
    X(delete_, delete) \
    X(deleteMessageConfirm, deleteMessageConfirm) \
    X(deleteMessageTitle, deleteMessageTitle) \
    X(deleteSelected, deleteSelected) \
    X(desktopCameraUnstableTip, desktopCameraUnstableTip) \
    X(desktopInputModeRecommended, desktopInputModeRecommended) \
    X(details, details) \
    X(deviceConnected, deviceConnected) \
    X(deviceGroup, deviceGroup) \
    X(deviceId, deviceId) \
    X(deviceInfo, deviceInfo) \
    X(deviceList, deviceList) \
    X(deviceName, deviceName) \
    X(deviceRegistration, deviceRegistration) \
    X(deviceRegistrationFailed, deviceRegistrationFailed) \
    X(deviceRemoved, deviceRemoved) \
    X(deviceType, deviceType) \
    X(disconnected, disconnected) \
    X(document, document) \
    X(download, download) \
    X(downloadCancelled, downloadCancelled) \
    X(downloadDesktopApps, downloadDesktopApps) \
    X(downloadDesktopAppsSubtitle, downloadDesktopAppsSubtitle) \
    X(downloadErrorDetails, downloadErrorDetails) \
    X(downloadFailed, downloadFailed) \
    X(downloading, downloading) \
    X(empty, empty) \
    X(enterGroupCode, enterGroupCode) \
    X(enterInviteCodeHint, enterInviteCodeHint) \
    X(enterJoinCode, enterJoinCode) \
    X(enterNewGroupName, enterNewGroupName) \
    X(error, error) \
    X(file, file) \
    X(fileCacheStats, fileCacheStats) \
    X(fileLoading, fileLoading) \
    X(fileLoadingContent, fileLoadingContent) \
    X(fileNotExists, fileNotExists) \
    X(fileNotExistsOrDownloading, fileNotExistsOrDownloading) \
    X(fileNotExistsOrExpired, fileNotExistsOrExpired) \
    X(filePathCopied, filePathCopied) \
    X(filterActive, filterActive) \
    X(filterInactive, filterInactive) \
    X(flashlight, flashlight) \
    X(forcedCleanupComplete, forcedCleanupComplete) \
    X(forceLogout, forceLogout) \
    X(forceReconnectWebSocket, forceReconnectWebSocket) \
    X(forceUpdateRequired, forceUpdateRequired) \
    X(forceUpdateWarning, forceUpdateWarning) \
    X(groupDescriptionHint, groupDescriptionHint) \
    X(groupDescriptionOptional, groupDescriptionOptional) \
    X(groupInfoUpdated, groupInfoUpdated) \
    X(groupManagement, groupManagement) \
    X(groupMembers, groupMembers) \
    X(groupName, groupName) \
    X(groupNameHint, groupNameHint) \
    X(groupOwner, groupOwner) \
    X(groupRenameFailed, groupRenameFailed) \
    X(groupRenameSuccess, groupRenameSuccess) \
    X(groups, groups) \
    X(image, image) \
    X(inputMessageHintDesktop, inputMessageHintDesktop) \
    X(inviteCodeLengthError, inviteCodeLengthError) \
    X(inviteCodePlaceholder, inviteCodePlaceholder) \
    X(join, join) \
    X(joinCodeHint, joinCodeHint) \
    X(joinFailed, joinFailed) \
    X(joinGroup, joinGroup) \
    X(joinGroupFailed, joinGroupFailed) \
    X(joinGroupFailedGeneric, joinGroupFailedGeneric) \
    X(joinGroupSuccess, joinGroupSuccess) \
    X(joinGroupSuccessExclamation, joinGroupSuccessExclamation) \
    X(joiningGroup, joiningGroup) \
    X(later, later) \
    X(latestVersion, latestVersion) \
    X(leaveGroup, leaveGroup) \
    X(leaveGroupFailed, leaveGroupFailed) \
    X(leaveGroupSuccess, leaveGroupSuccess) \
    X(loadDevicesFailed, loadDevicesFailed) \
    X(loadGroupInfoFailed, loadGroupInfoFailed) \
    X(loading, loading) \
    X(loggingOut, loggingOut) \
    X(logout, logout) \
    X(logoutConfirm, logoutConfirm) \
    X(logoutError, logoutError) \
    X(logoutFailed, logoutFailed) \
    X(logoutFailedContent, logoutFailedContent) \
    X(logoutFromCurrentDevice, logoutFromCurrentDevice) \
    X(logoutSuccess, logoutSuccess) \
    X(manualInput, manualInput) \
    X(messageContentAddedToInput, messageContentAddedToInput) \
    X(messageDeleted, messageDeleted) \
    X(messageFilter, messageFilter) \
    X(messageRecalled, messageRecalled) \
    X(messageRecalledText, messageRecalledText) \
    X(messageShare, messageShare) \
    X(messageType, messageType) \
    X(minutes, minutes) \
    X(myself, myself) \
    X(networkDiagnostic, networkDiagnostic) \
    X(noContentToShare, noContentToShare) \
    X(noDevices, noDevices) \
    X(noDevicesToDisplay, noDevicesToDisplay) \
    X(noFilesToSend, noFilesToSend) \
    X(noGroupsHint, noGroupsHint) \
    X(noGroupsMessage, noGroupsMessage) \
    X(noMediaFilesFound, noMediaFilesFound) \
    X(noPermissionToDownload, noPermissionToDownload) \
    X(ok, ok) \
    X(onlyMyself, onlyMyself) \
    X(openFileFailed, openFileFailed) \
    X(openFileLocation, openFileLocation) \
    X(openingAppStore, openingAppStore) \
    X(permanentStorageDirectory, permanentStorageDirectory) \
    X(photoSent, photoSent) \
    X(placeQRInFrame, placeQRInFrame) \
    X(placeQRInScanFrame, placeQRInScanFrame) \
    X(pleaseEnterGroupName, pleaseEnterGroupName) \
    X(pleaseEnterInviteCode, pleaseEnterInviteCode) \
    X(pleaseSelectGroup, pleaseSelectGroup) \
    X(pleaseTryAgainLater, pleaseTryAgainLater) \
    X(preparingToSendFiles, preparingToSendFiles) \
    X(processing, processing) \
    X(queuing, queuing) \
    X(recall, recall) \
    X(recallMessage, recallMessage) \
    X(reconnecting, reconnecting) \
    X(redownload, redownload) \
    X(refreshTooltip, refreshTooltip) \
    X(registerDevice, registerDevice) \
    X(registering, registering) \
    X(removeDevice, removeDevice) \
    X(removeDeviceFeatureComingSoon, removeDeviceFeatureComingSoon) \
    X(renameFailed, renameFailed) \
    X(renameGroup, renameGroup) \
    X(renamingGroup, renamingGroup) \
    X(retried, retried) \
    X(retry, retry) \
    X(savedToGallery, savedToGallery) \
    X(saveFeatureNotImplemented, saveFeatureNotImplemented) \
    X(saveToGallery, saveToGallery) \
    X(saveToLocal, saveToLocal) \
    X(scanQRCode, scanQRCode) \
    X(searchMessagesOrFiles, searchMessagesOrFiles) \
    X(selectFileType, selectFileType) \
    X(sendFileFailed, sendFileFailed) \
    X(sendMessageOrFileToStart, sendMessageOrFileToStart) \
    X(settings, settings) \
    X(share, share) \
    X(shareException, shareException) \
    X(shareFailed, shareFailed) \
    X(shareSuccess, shareSuccess) \
    X(startConversation, startConversation) \
    X(startingCamera, startingCamera) \
    X(storageUsage, storageUsage) \
    X(success, success) \
    X(switchToInput, switchToInput) \
    X(switchToInputModeOrCheckPermissions, switchToInputModeOrCheckPermissions) \
    X(syncDeviceStatus, syncDeviceStatus) \
    X(syncMessages, syncMessages) \
    X(takePhoto, takePhoto) \
    X(text, text) \
    X(textSent, textSent) \
    X(textShownInPart, textShownInPart) \
    X(textShared, textShared) \
    X(timeElapsed, timeElapsed) \
    X(times, times) \
    X(unknown, unknown) \
    X(unknownDate, unknownDate) \
    X(unknownDevice, unknownDevice) \
    X(unknownPlatform, unknownPlatform) \
    X(unnamedDevice, unnamedDevice) \
    X(unnamedGroup, unnamedGroup) \
    X(updateAvailable, updateAvailable) \
    X(updateDescription, updateDescription) \
    X(updateFailed, updateFailed) \
    X(updateFailedMessage, updateFailedMessage) \
    X(updateNow, updateNow) \
    X(upload, upload) \
    X(uploadCancelled, uploadCancelled) \
    X(velmora, velmora) \
    X(version, version) \
    X(video, video) \
    X(websocketConnected, websocketConnected) \
    X(websocketDisconnected, websocketDisconnected)

// An entry has a single name because member and key are the same here, so a key that is a C++
// keyword could not be listed in this form. Each line but the last needs its trailing backslash:
// without it the macro would end early and the remaining entries would be read as ordinary code.
// The table treats both lists alike: the constructor of CatalogueTexts splits the text of a fixed
// key into pieces just as it does for a key with arguments.
#define VELMORA_ARGUMENT_CATALOGUE_KEYS(X) \
    X(batchDeleteFailedWithError) \
    X(batchDeleteSuccess) \
    X(chatData) \
    X(clipboardContent) \
    X(confirmBatchDelete) \
    X(deleteFailedWithError) \
    X(deviceCount) \
    X(devicePlatform) \
    X(devicesCount) \
    X(fileCache) \
    X(fileDownloadFailed) \
    X(fileProcessingFailed) \
    X(filesSelected) \
    X(filesSelectedWithErrors) \
    X(filesSentSuccessfully) \
    X(fileTooLarge) \
    X(fileTooLargeToSend) \
    X(getDebugInfoFailed) \
    X(groupCreatedSuccessfully) \
    X(interfaceMessages) \
    X(invalidFiles) \
    X(lastMessageReceived) \
    X(memoryData) \
    X(messageSyncFailed) \
    X(operationFailed) \
    X(pasteFailed) \
    X(pathError) \
    X(preparingFile) \
    X(processedMessageIds) \
    X(redownloadingFile) \
    X(refreshFailed) \
    X(saveFailed) \
    X(saveToGalleryFailed) \
    X(selectedMessages) \
    X(selectFileFailed) \
    X(sendFailed) \
    X(takePhotoFailed) \
    X(timestampRecords) \
    X(totalFiles) \
    X(totalSize) \
    X(userData) \
    X(validFiles) \
    X(websocketConnectionStatus)

// The values are not written out, so they start at 0 and rise by one in list order: about is 0,
// actionCopy is 1, addDescriptionText is 2. A key inserted in the middle shifts the values of
// those after it, so a number identifies a key only within one build; the name from
// catalogueKeyName() does not depend on position. A name entered twice, in one list or across
// both, is a redefinition and does not compile. The fixed underlying type int makes the casts
// between loop counter and key in CatalogueTexts.cpp well defined.
enum class CatalogueKey : int {
// Uses the member and drops the key, because in X(delete_, delete) the key is a keyword and could
// not name an enumerator. The name table does the reverse and quotes the key, so
// CatalogueKey::delete_ is looked up in the data file as "delete". The comma belongs to this
// macro, since the lists put no separator between their entries.
#define VELMORA_FIXED_KEY_ENUM(member, key) member,
// Takes one parameter to match the X(key) entries. Giving a list the macro meant for the other one
// fails in the preprocessor, as the number of arguments does not fit. The comma after the last
// entry, websocketConnectionStatus, is what separates it from Count.
#define VELMORA_ARGUMENT_KEY_ENUM(key) key,
    // The first argument key, batchDeleteFailedWithError, takes the value right after
    // websocketDisconnected, the last fixed one. The name table must expand the lists in this same
    // order. If they were swapped in one place only, the number of names would stay the same and
    // the static_assert in catalogueKeyName() would still pass, but keys would get the names of
    // other keys and, with them, the wrong texts.
    VELMORA_FIXED_CATALOGUE_KEYS(VELMORA_FIXED_KEY_ENUM) VELMORA_ARGUMENT_CATALOGUE_KEYS(VELMORA_ARGUMENT_KEY_ENUM)
#undef VELMORA_FIXED_KEY_ENUM
#undef VELMORA_ARGUMENT_KEY_ENUM
        Count
};

// Count stands after the last key, so its value is the number of keys: if the lists held only
// about, all and fileCache, these would be 0, 1 and 2, and Count would be 3. It is not a key and
// must not be passed to catalogueKeyName(), where it would index one place past the end of the
// table. This constant sizes the entry array of CatalogueTexts, bounds the loop that fills it and
// is compared with the length of the name table, so new keys have to come before Count.
constexpr int catalogueKeyCount = static_cast<int>(CatalogueKey::Count);

// The key names in enumeration order ("delete" for CatalogueKey::delete_).
const char *catalogueKeyName(CatalogueKey key);

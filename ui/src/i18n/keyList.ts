// Every key of the dictionaries, grouped by prefix, in dictionary order.
export const KEY_GROUPS: ReadonlyArray<readonly [string, string]> = [
  ["app", "loading skipToContent demo"],
  ["account", "external opened"],
  ["common", "cancel back next save close copy show hide edit yes no working optional none never seconds minutes copied continue"],
  [
    "error",
    "locked unlock_failed rate_limited not_found invalid_input weak_password already_exists cancelled backup_invalid unsupported io internal rollback secret_key_missing secret_key_invalid hardware_key_required hardware_key_unsupported hardware_key_cancelled hardware_key_no_device hardware_key_multiple_devices hardware_key_not_registered hardware_key_already_registered hardware_key_missing hardware_key_downgrade hardware_key_pin_required hardware_key_pin_invalid hardware_key_pin_blocked hardware_key_pin_not_set hardware_key_error recovery_code_invalid quick_unlock_unavailable quick_unlock_password_required quick_unlock_failed qr_no_image qr_not_found qr_not_totp qr_multiple sync_offline sync_not_linked sync_link_expired sync_device_revoked sync_device_paused sync_account_inactive sync_quota_exceeded sync_backup_too_large sync_too_many_vaults sync_device_too_recent sync_server_error",
  ],
  [
    "strength",
    "label 0 1 2 3 4 crackTime empty warning.straight_rows_of_keys warning.short_keyboard_patterns warning.repeats_like_aaa warning.repeats_like_abcabc warning.top10_password warning.top100_password warning.common_password warning.similar_to_common_password warning.sequences_like_abc warning.recent_years warning.word_by_itself warning.dates warning.names_by_themselves warning.common_names warning.other suggestion.min_length suggestion.use_a_few_words suggestion.no_need_for_symbols suggestion.add_another_word suggestion.capitalization_doesnt_help suggestion.all_uppercase suggestion.reversed_words suggestion.predictable_substitutions suggestion.longer_keyboard_pattern suggestion.avoid_repeats suggestion.avoid_sequences suggestion.avoid_recent_years suggestion.avoid_personal_years suggestion.avoid_personal_dates suggestion.other",
  ],
  ["duration", "instant seconds minutes hours days years centuries"],
  [
    "firstRun",
    "title stepOf steps.welcome steps.password steps.secretKey steps.security steps.import welcome.lead welcome.create welcome.createHint welcome.restore welcome.restoreHint password.vaultName password.vaultNameDefault password.master password.confirm password.rules password.mismatch password.tooShort password.nameRequired password.create password.noRecovery secretKey.lead secretKey.once secretKey.label secretKey.saveKit secretKey.kitSaved secretKey.confirm secretKey.confirmRequired security.lead security.quickUnlockHint security.autoLock import.lead import.skip done.title done.tips done.open security.hwTitle security.hwLead security.hwNow security.hwLater security.hwFinishFirst rail.lead rail.localTitle rail.localText secretKey.tip secretKey.kitTitle secretKey.kitText secretKey.confirmHint steps.account welcome.openFile vault.title vault.lead vault.restore vault.restoreHint vault.create vault.createHint",
  ],
  [
    "restore",
    "title chooseFile fileInfo modePrimary modeSeparate masterPassword secretKey backupPassword newMasterPassword submit newSecretKey done goToUnlock fileInfoHeader currentPassword replaceLead backupMasterPassword secretKeyNeeded lead pickTitle pickHint needPrimary needSeparate serverTitle serverLead serverPick serverNeeds",
  ],
  [
    "unlock",
    "title vault password submit capsLock quick lockedBecause.manual lockedBecause.idle lockedBecause.sleep lockedBecause.screen_lock lockedBecause.session_change lockedBecause.minimize lockedBecause.page_restarted emergencyKit newVault secretKey secretKeyNeeded secretKeyFormat rollback.title rollback.lead rollback.question rollback.password rollback.accept rollback.cancelled hwkey.required hwkey.pin hwkey.pinNeeded hwkey.cancelled hwkey.lost downgrade.title downgrade.lead downgrade.question downgrade.password downgrade.accept downgrade.cancelled local or showPassword hidePassword stale.title stale.lead stale.kit stale.recoveryCode stale.recoveryCodeNoKey",
  ],
  [
    "nav",
    "label all favorites categories kind.login kind.note kind.card kind.identity folders tags trash tools generator backup updates settings lock lockShortcut health transfer currentVault switchVault vaultOpen health.title health.toFix health.allGood health.none health.checking health.score lastBackup",
  ],
  ["kind", "login note card identity folder"],
  [
    "list",
    "search searchPlaceholder newItem newLogin newNote sort sort.title sort.modified sort.created count empty emptyVault emptyTrashState emptyFavorites noResults label favorite emptyTrash emptyTrashConfirm emptyTrashConfirmButton trashEmptied itemDeleted trashHint newCard newIdentity filters filter.all filter.totp filter.fix filter.empty group.favorites group.az group.others badge.totp badge.weak badge.reused badge.old",
  ],
  [
    "detail",
    "empty website username password totp totpExpires notes folder tags created modified history hidden copyField showField hideField trash restore trashedAt favoriteAdd favoriteRemove deleteForever deleteConfirm deleteConfirmButton totpCodeLabel totpUnavailable historyEntry historyEntryN historyLead extraFields cheer.title cheer.text cheer.textTotp fix.title fix.weak fix.reused fix.old fix.missingTotp",
  ],
  ["clipboard", "copied cleared"],
  [
    "editor",
    "newLogin newNote editTitle title url username password passwordKeep generate totp totpKeep notes notesLoad notesKeep folder tags favorite titleRequired saved newCard newIdentity secretKeep secretRemove totpHint qrRead qrClipboard qrFile qrScreen qrReading qrSourcesHint qrFoundTitle qrIssuer qrAccount qrCode qrUnknown qrParams qrConfirmHint qrUse qrDiscard qrPending qrPendingRemove totpInvalid totpRemove fieldsNotSaved lead.new lead.edit section.main section.totp section.organize section.organizeOnly generated",
  ],
  [
    "generator",
    "title mode mode.password mode.passphrase lowercase uppercase digits symbols excludeAmbiguous separator capitalize includeDigit wordList wordList.italian wordList.english result regenerate entropy use lead options characters lengthShort wordsShort",
  ],
  [
    "settings",
    "title security autoLock lockOnSleep lockOnScreenLock lockOnMinimize screenCapture quickUnlockDays clipboard clipboardClear appearance language language.system language.it language.en theme theme.system theme.dark theme.light saved about website version privacy breachCheck breachCheckHow breachCheckPrivacy lead security.lead clipboard.lead clipboard.scale privacy.lead appearance.lead about.lead",
  ],
  ["quick", "label language theme.dark theme.light"],
  [
    "backup",
    "title create createLead mode modePrimary modeSeparate password passwordConfirm createButton created verify verifyButton verified headerOnly restore strategy strategy.merge strategy.replace strategy.new_vault replaceConfirm restoreButton kit kitLead kitButton lead verifyLead restoreLead fileVerified reminderNever reminderOld reminderNeverLong reminderOldLong separateHardwareKey separateContinue",
  ],
  [
    "autoBackup",
    "on off title lead enabled frequency frequency.daily frequency.weekly frequency.monthly keep keepInvalid folder noFolder chooseFolder changeFolder folderRequired saved runNow last lastNever next lastError retry",
  ],
  [
    "health",
    "tile.weak tile.reused tile.old tile.missingTotp title lead noLogins scoreLabel score.excellent score.good score.fair score.poor checked count.weak count.reused count.old count.missingTotp refresh none unknownItem weak weakLead reused reusedLead group old oldLead missingTotp missingTotpLead",
  ],
  ["transfer", "lead title"],
  [
    "import",
    "stepsLabel step.choose step.check step.confirm title lead choose detected format.chrome format.firefox format.safari format.onepassword format.bitwarden_csv format.bitwarden_json format.keepass_xml format.quorel_json format.generic format.unknown unknownCsv noHeaders hasHeader delimiter.comma delimiter.semicolon delimiter.tab delimiter.pipe column notMapped field.title field.url field.username field.password field.notes field.totp field.folder field.tags field.favorite mappingHint updatePreview editMapping previewTitle count.logins count.notes count.cards count.identities count.folders count.duplicates count.skipped warnings warningAt warning.malformed warning.empty warning.too_large warning.duplicate warning.unsupported warning.trashed warning.protected warning.truncated warning.other warningsOmitted options deduplicate skipExisting confirm done doneFolders doneSkipped deleteSource another unsupportedFile invalidFile",
  ],
  [
    "updates",
    "title lead current check none available install installing ready channel channel.stable channel.beta channel.stableHint channel.betaHint channel.noDowngrade channel.lead",
  ],
  ["updateNotice", "label title text criticalTitle criticalText install details later failed"],
  [
    "card",
    "holder number numberEnding brand brand.auto brand.other expiry expMonth expYear expired cvv pin invalid.number invalid.cvv invalid.pin invalid.year",
  ],
  [
    "identity",
    "name firstName lastName birthDate taxCode email phone address street postalCode city region country document documentKind document.id_card document.passport document.driving_license document.other documentNumber issuer issuedOn expiresOn expired invalid.email",
  ],
  ["fields", "title empty number label valueText valueHidden addText addHidden remove removeShort labelRequired valueRequired"],
  ["breach", "title how step1 step2 step3 privacy disabled openSettings check checking network clean found count"],
  [
    "export",
    "title lead format format.quorel_json format.chrome_csv format.bitwarden_csv formatHint.quorel_json formatHint.chrome_csv formatHint.bitwarden_csv start warning1 warning1Continue warning2 understood masterPassword passwordRequired submit done skipped warning.plaintext_file",
  ],
  ["installStats", "label title text details id idHint off pending policy"],
  ["touch", "title lead count timeout cancelling"],
  [
    "recovery",
    "title lead code codeFormat submit finishTitle finishLead newPassword confirmPassword mismatch mode mode.new_hardware_key mode.disable_hardware_key disableWarning finish doneTitle newSecretKey open",
  ],
  [
    "hwkey",
    "title what risk limits statusOn statusOff unsupported reason.os reason.api_missing reason.api_too_old reason.extension reason.transport kitWarning quickUnlockOff enable enableConfirm continue name nameHint password passwordRequired pin pinNeeded enableLead enableSubmit recoveryTitle recoveryLead recoveryOnce recoveryConfirm recoveryConfirmRequired enabled nextSteps nextBackupKey nextBackup nextKit keys keyDefault registeredAt remove removeLabel onlyKey add addLead addSubmit added maxKeys removeConfirm removeSubmit removed disable disableConfirm disableSubmit disabled recoveryPresent recoveryMissing newCode newCodeLead newCodeSubmit downgradeBanner pinNeededAgain chipOn chipOff",
  ],
  [
    "changePassword",
    "title what start keysLead dropNotice rotateLabel rotateHint rotateContinue rotatedRecovery new confirm same submit submitDrop missingLead missingRisk missingUnderstood retryAll dropMissing done keysKept keysRemoved kitWarning backupsWarning close",
  ],
  [
    "quickUnlock",
    "label hint activeUntil enableLead enable waiting cancelled unavailable reason.remote_session reason.not_configured reason.not_implemented reason.os dayOne days",
  ],
  [
    "vaults",
    "title lead listLabel open external unreadable choose switch rename renameLabel renameHint renamed forget forgetConfirm forgetOpenHint forgotten openFile openFileHint opened new manage done error.notVault error.duplicate error.nameTaken error.nameInvalid error.forgetOpen",
  ],
  ["passGen", "title lead words sep.dash sep.space sep.dot sep.underscore preview placeholder generate use writeDown used"],
  [
    "sync",
    "link.title link.lead link.pointBackup link.pointPassword link.continue link.waitTitle link.how link.codeLabel link.compare link.waiting link.trouble link.reopen link.reopened link.endedTitle link.expired link.denied link.newCode link.approvedTitle link.approved link.approvedCheck link.notMine link.offlineTitle link.offline link.rateLimitedTitle link.rateLimited link.retry link.openFile prompt.label prompt.text prompt.link prompt.later",
  ],
  [
    "syncSettings",
    "title lead chip.unlinked chip.linking chip.active chip.paused chip.revoked chip.account_inactive state.active state.unlinked state.linking state.paused state.revoked state.account_inactive unlinkedText link relink forget revokedText inactiveText pausedSupport pausedGeneric manageDevices deviceList thisDevice deviceActive devicePaused lastSeen lastSeenNever rename renameOf renameLabel renameHint renamed unlink unlinkOf unlinking unlinkConfirm unlinkThis unlinkThisHint unlinkThisConfirm unlinkedThis unlinkedOther reason reason.replaced reason.lost reason.other lostAdvice changePassword manage refresh refreshing offline lastContact",
  ],
  [
    "cloudBackup",
    "title lead enabled enabledHint last runNow uploaded unchanged copies empty vaultUnknown fromDevice fromUnknown weekly restore restoreOf restoreTitle restoredNew delete deleteOf deleteConfirm deleting deleted deleteAll deleteAllConfirm deletedAll privacy unlinked paused revoked inactive offline",
  ],
  // Settings, backups, sync and updates screens; the first run with its account step.
  ["firstRun", "rail.leadSix"],
];

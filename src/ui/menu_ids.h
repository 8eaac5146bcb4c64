#pragma once
// Command ids of the menu entries. Each menu action carries its id in QAction::data().

namespace drovik::ui {

enum CommandId : int {
    // Start menu.
    kCmdSelectDriveStart = 32804,
    kCmdExitStart = 32805,
    kCmdAboutStart = 32803,
    // Full menu.
    kCmdSelectDrive = 32796,
    kCmdBackupDrive = 32809,
    kCmdBackupBootpage = 32779,
    kCmdBackupKernel = 32813,
    kCmdRestoreDrive = 32810,
    kCmdRestoreBootpage = 32782,
    kCmdRestoreKernel = 32812,
    kCmdDeleteFormat = 32829,
    kCmdUndoLastChange = 32830,
    kCmdExit = 105,
    kCmdMfsinfo = 32773,
    kCmdMfsadd = 32807,
    kCmdMfscopy = 32808,
    kCmdMfssplit = 32816,
    kCmdSupersizeOn = 32827,
    kCmdSupersizeOff = 32828,
    kCmdFixSwap = 32790,
    kCmdFixBootpage1 = 32794,
    kCmdFixBootpage2 = 32795,
    kCmdFixDivorce = 32792,
    kCmdOnlineHelp = 32821,
    kCmdAbout = 104,
};

}  // namespace drovik::ui

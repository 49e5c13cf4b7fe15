// The home-ready tasks, install discovery, redownload and return to the older client.
export {
  announceDownloadStarted,
  beginHomeLoad,
  markHomeReady,
  requestRescan,
  scheduleAfterHomeReady,
  scheduleInitialScan,
  setPreflightStatus,
  setScanStatus,
  usePreflightStatus,
  useScanStatus,
  type PreflightUpdateState,
  type RuntimeProcessState,
  type ScanStatus,
} from './legacy-install-events';
export { confirmRedownload, downloadInstallFolder, offerRecoveredDownload, runRedownload, type DeliveryTask } from './redownload';
export { InstallSettingsDialog, settingsButtonText, type InstallSettingsDialogProps, type SettingsWork } from './InstallSettingsDialog';
export { ReturnToLegacyAction } from './ReturnToLegacyAction';
export { HomeReadyTasks } from './HomeReadyTasks';

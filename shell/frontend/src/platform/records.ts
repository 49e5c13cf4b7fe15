// The shapes of the shell's records that the pages read, as the shell writes
// them: generated at build time from the shell's exported command table
// (tools/command-records/generate.mjs), never written here by hand.
export type {
  ErrorDetail,
  DeliveryTask,
  DeliveryTaskStatus,
  RuntimeProcessState,
  LaunchGameResult,
  CatalogGameSummary,
  CatalogGameDetail,
  CatalogServer,
  CatalogServerSelection,
  SourceConfig,
  LoginBackgroundResult,
  LegacyRestoreProgress,
  LegacyInstallGetResult,
  LegacyInstallScanResult,
  LegacyInstallCandidate,
  LegacyClearAndRedownloadResult,
  DeliveryTaskCreateRequest,
  LaunchGameRequest,
  CommandArguments,
  CommandReplies,
  EventPayloads,
} from '@vornw/command-records';

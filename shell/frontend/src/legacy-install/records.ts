// The record shapes the install flows read.
export type { ErrorDetail, DeliveryTask, RuntimeProcessState } from '../platform/records';

// The record shapes the install flows read.
export type { ErrorDetail, DeliveryTask, DeliveryTaskCreateRequest, RuntimeProcessState } from '../platform/records';

export * from './ui-kit';

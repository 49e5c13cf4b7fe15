export * from './ui-kit';
export * from './store';

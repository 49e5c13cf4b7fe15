// The migration routes' page.
export { default } from './MigrationPage';

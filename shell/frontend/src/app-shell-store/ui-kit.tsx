// The shared interface kit: buttons, dialog surfaces, empty states, fields and
// toasts, styled by the `vw-` classes of the style sheet.
import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode, Ref } from 'react';

function classes(...names: Array<string | false | undefined>): string {
  return names.filter(Boolean).join(' ');
}

export type ButtonVariant = 'primary' | 'secondary' | 'ghost';
export type ButtonSize = 'sm' | 'md' | 'lg';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  ref?: Ref<HTMLButtonElement>;
}

/** A `button` of type "button" unless given, with the kit's variant and size classes. */
export function Button({ variant = 'primary', size = 'md', type = 'button', className, ...rest }: ButtonProps) {
  return <button type={type} className={classes('vw-button', `vw-button-${variant}`, `vw-button-${size}`, className)} {...rest} />;
}

export interface DialogSurfaceProps {
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}

/** A dialog's panel: header (title, description, actions) and body. */
export function DialogSurface({ title, description, actions, className, children }: DialogSurfaceProps) {
  return (
    <section className={classes('vw-dialog-surface', className)}>
      <header className="vw-dialog-header">
        <div>
          <h2 className="vw-dialog-title">{title}</h2>
          {description ? <p className="vw-dialog-description">{description}</p> : null}
        </div>
        {actions ? <div className="vw-dialog-actions">{actions}</div> : null}
      </header>
      <div className="vw-dialog-body">{children}</div>
    </section>
  );
}

export interface EmptyStateProps {
  eyebrow?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  className?: string;
}

/** A placeholder panel: eyebrow, title, description and one action. */
export function EmptyState({ eyebrow, title, description, action, className }: EmptyStateProps) {
  return (
    <div className={classes('vw-empty-state', className)}>
      {eyebrow ? <span className="vw-empty-state-eyebrow">{eyebrow}</span> : null}
      <h2 className="vw-empty-state-title">{title}</h2>
      {description ? <p className="vw-empty-state-description">{description}</p> : null}
      {action ?? null}
    </div>
  );
}

export interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: ReactNode;
  hint?: ReactNode;
}

/** A labelled input with an optional hint. */
export function Field({ label, hint, className, ...input }: FieldProps) {
  return (
    <label className={classes('vw-field', className)}>
      <span className="vw-field-label">{label}</span>
      <input className="vw-input" {...input} />
      {hint ? <span className="vw-field-hint">{hint}</span> : null}
    </label>
  );
}

export type ToastTone = 'info' | 'success' | 'warning';

export interface ToastProps {
  tone?: ToastTone;
  className?: string;
  children?: ReactNode;
}

/** One notice of the notice stack. */
export function Toast({ tone = 'info', className, children }: ToastProps) {
  return (
    <div role="status" className={classes('vw-toast', `vw-toast-${tone}`, className)}>
      {children}
    </div>
  );
}

import { act, cleanup, render } from '@testing-library/react';
import { Suspense, lazy, type ComponentType } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { splitComponent } from './routes';

afterEach(cleanup);

const Part = () => <p>part</p>;

// One render pass, without waiting for any promise: what the first frame shows.
function firstPass(Component: ComponentType): string {
  render(
    <Suspense fallback={<i>wait</i>}>
      <Component />
    </Suspense>,
  );
  return document.body.textContent ?? '';
}

describe('a component with code of its own', () => {
  it('stands back while its code loads, and renders in its parent\'s pass once the code has arrived', async () => {
    let arrive!: () => void;
    const arrived = new Promise<void>((resolve) => (arrive = resolve));
    const split = splitComponent(async () => {
      await arrived;
      return { default: Part };
    });
    expect(firstPass(split.Component)).toBe('wait');
    await act(async () => {
      arrive();
      await split.load();
    });
    expect(document.body.textContent).toBe('part');
    cleanup();
    expect(firstPass(split.Component)).toBe('part');
  });

  it('where a bare lazy of code already loaded still stands back on its first render', async () => {
    const loaded = Promise.resolve({ default: Part });
    await loaded;
    expect(firstPass(lazy(() => loaded))).toBe('wait');
  });

  it('loads its code once however often it is asked for', async () => {
    let imports = 0;
    const split = splitComponent(async () => {
      imports += 1;
      return { default: Part };
    });
    await Promise.all([split.load(), split.load()]);
    await split.load();
    expect(imports).toBe(1);
  });
});

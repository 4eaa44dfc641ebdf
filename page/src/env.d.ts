declare module '@messages' {
  const tables: { en: Record<string, string>; bn: Record<string, string> };
  export default tables;
}
declare module '*.svelte' {
  import type { Component } from 'svelte';
  const c: Component<any>;
  export default c;
}
declare module '*.css';

// What the documents' examples may take as given: the page's own functions
// they call, and the global that the browser build dist/tolvarine.min.js
// defines for a page that loads it with a script element.

declare function showGuidance(state: string, message: string): void;
declare function showDigest(digest: string | null): void;
declare function showFailure(kind: string, message: string): void;

declare const Tolvarine: typeof import("tolvarine-client");

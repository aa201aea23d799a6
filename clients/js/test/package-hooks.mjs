// Module hooks of use-package.mjs: "tolvarine-client" and its subpaths are
// resolved as if imported from the consumer folder.

const NAME = "tolvarine-client";
let parentURL = null;

export async function initialize(data) {
  parentURL = data.parentURL;
}

export async function resolve(specifier, context, nextResolve) {
  if (parentURL !== null && (specifier === NAME || specifier.startsWith(`${NAME}/`)))
    return nextResolve(specifier, { ...context, parentURL });
  return nextResolve(specifier, context);
}

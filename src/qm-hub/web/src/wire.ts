// What arrives from the hub before it is checked: the keys of the shape the hub writes (generated
// from its field tables into protocol.gen.ts), each of unknown type. Reading a key the hub does
// not write, or no longer writes under that name, fails the type check.
export type Unchecked<T> = { [K in keyof T]?: unknown };
export type Received<T> = { type: string } & Unchecked<T>;

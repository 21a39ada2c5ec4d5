import { expect, test } from "vitest";
import { conversationPath, routeOf } from "../src/routing";

test.each([
  ["/", { name: "list" }],
  ["/devices", { name: "devices" }],
  ["/audit", { name: "audit" }],
  ["/c/conv-1", { name: "conversation", id: "conv-1" }],
  ["/c/a%2Fb%20c", { name: "conversation", id: "a/b c" }],
  ["/c/%E0%A4%A", { name: "list" }],
  ["/c/", { name: "list" }],
  ["/c/x/y", { name: "list" }],
  ["/auth/callback", { name: "list" }],
  ["/somewhere/else", { name: "list" }],
])("%s is %j", (path, route) => expect(routeOf(path)).toEqual(route));

test("a conversation id travels URI-encoded and comes back whole", () => {
  for (const id of ["c_1", "a/b", "ä ö", "?#&"]) expect(routeOf(conversationPath(id))).toEqual({ name: "conversation", id });
});

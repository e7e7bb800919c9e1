// Twilio's own request-signature functions as a test oracle. Reads one JSON case per line on
// standard input and answers each with one JSON line:
//   {"op": "sign", "token", "url", "params"}                  -> the signature (string)
//   {"op": "validate", "token", "signature", "url", "params"} -> whether Twilio accepts it (boolean)
// `params` is an object; a name sent more than once has an array of its values.
"use strict";
const readline = require("readline");
const { getExpectedTwilioSignature, validateRequest } = require("twilio/lib/webhooks/webhooks");

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  let answer;
  if (c.op === "sign") answer = getExpectedTwilioSignature(c.token, c.url, c.params);
  else if (c.op === "validate") answer = validateRequest(c.token, c.signature, c.url, c.params);
  else throw new Error("unknown op " + c.op);
  process.stdout.write(JSON.stringify(answer) + "\n");
});

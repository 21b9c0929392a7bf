// Reference encodings for the token counter's tests, from the pinned
// tokenizer package. Reads [{text, cuts: [k...]}] from the file in argv[2]
// and prints [{tokens, cuts: [{hex, utf8}]}].
const fs = require("fs");
const { get_encoding } = require("tiktoken");

const enc = get_encoding("cl100k_base");
const cases = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const strict = new TextDecoder("utf-8", { fatal: true });
const out = cases.map(({ text, cuts }) => {
  const tokens = Array.from(enc.encode_ordinary(text));
  return {
    tokens,
    cuts: cuts.map((k) => {
      const bytes = enc.decode(new Uint32Array(tokens.slice(0, k)));
      let utf8 = true;
      try {
        strict.decode(bytes);
      } catch {
        utf8 = false;
      }
      return { hex: Buffer.from(bytes).toString("hex"), utf8 };
    }),
  };
});
enc.free();
process.stdout.write(JSON.stringify(out));

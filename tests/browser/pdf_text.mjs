// The text of each page of a PDF as Chromium prints it: the page tree in order, each page's
// content streams (Flate or plain), and its Type0 fonts read through their ToUnicode maps. Only
// what Chromium writes is read; this is no general PDF reader.
import zlib from "node:zlib";

function objects(pdf) {
  const text = pdf.toString("latin1");
  const found = new Map();
  const re = /(\d+) 0 obj\b/g;
  for (let m; (m = re.exec(text));) {
    const start = m.index + m[0].length;
    const end = text.indexOf("endobj", start);
    if (end < 0) break;
    let body = text.slice(start, end), data = null;
    const s = body.indexOf("stream");
    if (s >= 0 && body.lastIndexOf("endstream") > s) {
      let from = s + 6;
      if (body[from] === "\r") from++;
      if (body[from] === "\n") from++;
      data = Buffer.from(body.slice(from, body.lastIndexOf("endstream")), "latin1");
      body = body.slice(0, s);
      if (/\/FlateDecode/.test(body)) {
        try { data = zlib.inflateSync(data); } catch (e) { data = zlib.inflateSync(data.subarray(0, data.length - 1)); }
      }
    }
    found.set(Number(m[1]), { dict: body, data });
    re.lastIndex = end;
  }
  return found;
}

const ref = (dict, key) => { const m = new RegExp("/" + key + "\\s+(\\d+) 0 R").exec(dict); return m ? Number(m[1]) : null; };
const refs = (text) => [...text.matchAll(/(\d+) 0 R/g)].map((m) => Number(m[1]));

// A ToUnicode map: glyph code (hex) to text.
function unicodeMap(cmap) {
  const map = new Map();
  const utf16 = (hex) => { const b = Buffer.from(hex, "hex"); return b.swap16().toString("utf16le"); };
  for (const block of cmap.matchAll(/beginbfchar([\s\S]*?)endbfchar/g)) {
    for (const m of block[1].matchAll(/<([0-9a-fA-F]+)>\s*<([0-9a-fA-F]+)>/g)) map.set(parseInt(m[1], 16), utf16(m[2]));
  }
  for (const block of cmap.matchAll(/beginbfrange([\s\S]*?)endbfrange/g)) {
    for (const m of block[1].matchAll(/<([0-9a-fA-F]+)>\s*<([0-9a-fA-F]+)>\s*(<[0-9a-fA-F]+>|\[[^\]]*\])/g)) {
      const lo = parseInt(m[1], 16), hi = parseInt(m[2], 16);
      if (m[3].startsWith("[")) {
        [...m[3].matchAll(/<([0-9a-fA-F]+)>/g)].forEach((d, i) => map.set(lo + i, utf16(d[1])));
      } else {
        const first = Buffer.from(m[3].slice(1, -1), "hex");
        for (let c = lo; c <= hi; c++) {
          const b = Buffer.from(first);
          b.writeUInt16BE(b.readUInt16BE(b.length - 2) + (c - lo), b.length - 2);
          map.set(c, b.swap16().toString("utf16le"));
        }
      }
    }
  }
  return map;
}

function leafPages(objs, id, out) {
  const o = objs.get(id);
  if (!o) return out;
  if (/\/Type\s*\/Pages\b/.test(o.dict)) {
    const kids = /\/Kids\s*\[([^\]]*)\]/.exec(o.dict);
    for (const k of kids ? refs(kids[1]) : []) leafPages(objs, k, out);
  } else if (/\/Type\s*\/Page\b/.test(o.dict)) out.push(o);
  return out;
}

function pageText(objs, page, fonts) {
  let resources = page.dict;
  const resRef = ref(page.dict, "Resources");
  if (resRef !== null) resources = objs.get(resRef).dict;
  const fontDict = /\/Font\s*<<([\s\S]*?)>>/.exec(resources);
  const names = new Map();
  if (fontDict) for (const m of fontDict[1].matchAll(/\/(\w+)\s+(\d+) 0 R/g)) names.set(m[1], Number(m[2]));
  const contents = /\/Contents\s*(\[[^\]]*\]|\d+ 0 R)/.exec(page.dict);
  let text = "";
  for (const id of contents ? refs(contents[1]) : []) {
    const stream = objs.get(id).data.toString("latin1");
    let map = new Map();
    for (const m of stream.matchAll(/\/(\w+)\s+[\d.]+\s+Tf|(<[0-9a-fA-F]*>|\[(?:[^\]]*)\])\s*T[jJ]|\bET\b/g)) {
      if (m[1]) {
        const fid = names.get(m[1]);
        if (!fonts.has(fid)) {
          const toU = fid !== undefined ? ref(objs.get(fid).dict, "ToUnicode") : null;
          fonts.set(fid, toU !== null ? unicodeMap(objs.get(toU).data.toString("latin1")) : new Map());
        }
        map = fonts.get(fid);
      } else if (m[2]) {
        for (const h of m[2].matchAll(/<([0-9a-fA-F]*)>/g)) {
          for (let i = 0; i + 4 <= h[1].length; i += 4) text += map.get(parseInt(h[1].slice(i, i + 4), 16)) ?? "\ufffd";
        }
      } else text += "\n";
    }
  }
  return text;
}

// The pages of `pdf` (a Buffer), each as its text.
export function pdfPages(pdf) {
  const objs = objects(pdf);
  const catalog = [...objs.values()].find((o) => /\/Type\s*\/Catalog\b/.test(o.dict));
  const pages = leafPages(objs, ref(catalog.dict, "Pages"), []);
  const fonts = new Map();
  return pages.map((p) => pageText(objs, p, fonts));
}

// Text compared without its white space: lines and glyph runs break where the PDF puts them.
export const squeeze = (t) => t.replace(/\s+/g, "");

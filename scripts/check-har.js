#!/usr/bin/env node
// Checks HAR files against the HAR 1.2 schema with har-validator (Debian's node-har-validator,
// or one installed by npm into a folder named by NODE_PATH).
//
//   node scripts/check-har.js FILE...
//
// Prints "FILE: ok" or each fault with its place in the document; exits 0 when every file fits,
// 1 when one does not, 2 when a file cannot be read or the validator is missing.
'use strict'

const fs = require('fs')
const path = require('path')

// Debian keeps its node modules where another build of node does not look: the validator and
// what it requires (ajv, har-schema) are found there too.
process.env.NODE_PATH = [process.env.NODE_PATH, '/usr/share/nodejs', '/usr/lib/nodejs']
  .filter(Boolean).join(path.delimiter)
require('module').Module._initPaths()

let validator
try {
  validator = require('har-validator')
} catch (e) {
  console.error('check-har: har-validator is not installed (Debian: node-har-validator): ' + e.message)
  process.exit(2)
}

async function check (file) {
  let doc
  try {
    doc = JSON.parse(fs.readFileSync(file, 'utf8'))
  } catch (e) {
    console.error(file + ': cannot be read as JSON: ' + e.message)
    return 2
  }
  try {
    await validator.har(doc)
    console.log(path.basename(file) + ': ok, ' + doc.log.entries.length + ' entries')
    return 0
  } catch (e) {
    for (const fault of e.errors || [e]) {
      console.log(file + ': ' + (fault.dataPath || '') + ' ' + (fault.message || String(fault)) +
                  (fault.params ? ' ' + JSON.stringify(fault.params) : ''))
    }
    return 1
  }
}

(async () => {
  const files = process.argv.slice(2)
  if (files.length === 0) {
    console.error('usage: node scripts/check-har.js FILE...')
    process.exit(2)
  }
  let worst = 0
  for (const f of files) worst = Math.max(worst, await check(f))
  process.exit(worst)
})()

// Shared by the conformance scripts: sign in to the simulator as any client would.
export const base = process.argv[2]
if (!base) {
  console.error('usage: node <script> http://127.0.0.1:PORT')
  process.exit(2)
}
export const grant = { clientSecret: 'sim-client-secret', refreshToken: 'sim-refresh-token' }
const ua = { 'User-Agent': 'kestrive-conformance/1' }

export async function accessToken() {
  const r = await fetch(base + '/oauth/token', {
    method: 'POST',
    headers: { ...ua, 'Content-Type': 'application/json' },
    body: JSON.stringify({
      grant_type: 'refresh_token',
      refresh_token: grant.refreshToken,
      client_secret: grant.clientSecret
    })
  })
  if (r.status !== 200) throw new Error(`oauth answered ${r.status}`)
  return (await r.json()).access_token
}

export async function getJson(path, token) {
  const r = await fetch(base + path, { headers: { ...ua, Authorization: 'Bearer ' + token } })
  if (r.status !== 200) throw new Error(`${path} answered ${r.status}`)
  return r.json()
}

export function fail(message) {
  console.error('FAIL: ' + message)
  process.exit(1)
}

export function deadline(seconds, what) {
  return setTimeout(() => fail(`timed out after ${seconds}s waiting for ${what()}`), seconds * 1000)
}

// The broker's own SDK reads market metrics, nested option chains, accounts and positions from the simulator.
import TastytradeClient from '@tastytrade/api'
import { base, grant, fail } from './common.mjs'

const client = new TastytradeClient({
  baseUrl: base,
  accountStreamerUrl: base.replace('http', 'ws') + '/unused',
  clientSecret: grant.clientSecret,
  refreshToken: grant.refreshToken,
  oauthScopes: ['read']
})

const metrics = await client.marketMetricsService.getMarketMetrics({ symbols: 'AAPL,SPY,NOTATICKER' })
if (!Array.isArray(metrics)) fail('market metrics are not a list: ' + JSON.stringify(metrics).slice(0, 200))
const symbols = metrics.map((m) => m.symbol).sort()
if (JSON.stringify(symbols) !== JSON.stringify(['AAPL', 'SPY'])) fail('unexpected metric symbols ' + symbols)
for (const m of metrics) {
  if (typeof m['implied-volatility-index'] !== 'string') fail('metric numbers must be strings: ' + JSON.stringify(m).slice(0, 200))
}

const chain = await client.instrumentsService.getNestedOptionChain('AAPL')
if (!Array.isArray(chain) || chain.length === 0) fail('nested chain is not a non-empty list')
const root = chain[0]
if (root['underlying-symbol'] !== 'AAPL' || !Array.isArray(root.expirations) || root.expirations.length === 0)
  fail('nested chain root malformed: ' + JSON.stringify(root).slice(0, 200))
const strike = root.expirations[0].strikes[0]
for (const f of ['strike-price', 'call', 'call-streamer-symbol', 'put', 'put-streamer-symbol']) {
  if (typeof strike[f] !== 'string') fail(`strike member ${f} missing: ` + JSON.stringify(strike))
}
let missing = false
try {
  await client.instrumentsService.getNestedOptionChain('NOTATICKER')
} catch (e) {
  missing = e?.response?.status === 404
}
if (!missing) fail('an unknown symbol must answer 404')
const accounts = await client.accountsAndCustomersService.getCustomerAccounts()
if (!Array.isArray(accounts)) fail('accounts are not a list: ' + JSON.stringify(accounts).slice(0, 200))
const numbers = accounts.map((a) => a?.account?.['account-number'])
if (JSON.stringify(numbers) !== JSON.stringify(['5WT00001', '5WT00002'])) fail('unexpected account numbers ' + numbers)
if (accounts.some((a) => typeof a['authority-level'] !== 'string')) fail('accounts lack an authority level')
let legs = 0
for (const number of numbers) {
  const positions = await client.balancesAndPositionsService.getPositionsList(number)
  if (!Array.isArray(positions) || positions.length === 0) fail(`positions of ${number} are not a non-empty list`)
  for (const p of positions) {
    if (p['account-number'] !== number) fail('position of another account: ' + JSON.stringify(p).slice(0, 200))
    for (const f of ['symbol', 'instrument-type', 'underlying-symbol', 'quantity', 'quantity-direction', 'average-open-price']) {
      if (typeof p[f] !== 'string') fail(`position member ${f} missing: ` + JSON.stringify(p).slice(0, 200))
    }
    if (!['Long', 'Short'].includes(p['quantity-direction'])) fail('bad direction ' + p['quantity-direction'])
    if (p['instrument-type'] !== 'Equity Option') continue
    if (!/^[A-Z]{1,6} {0,5}\d{6}[CP]\d{8}$/.test(p.symbol) || p.symbol.length !== 21) fail('not an OCC symbol: ' + p.symbol)
    legs += 1
  }
}
let unknownAccount = false
try {
  await client.balancesAndPositionsService.getPositionsList('NOTANACCOUNT')
} catch (e) {
  unknownAccount = e?.response?.status === 404
}
if (!unknownAccount) fail('an unknown account must answer 404')
console.log(`tastytrade: ${metrics.length} metrics, ${root.expirations.length} expirations of AAPL, ${legs} option legs in ${numbers.length} accounts`)
process.exit(0)

// The broker's own SDK reads market metrics and nested option chains from the simulator.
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
console.log(`tastytrade: ${metrics.length} metrics, ${root.expirations.length} expirations of AAPL`)
process.exit(0)
